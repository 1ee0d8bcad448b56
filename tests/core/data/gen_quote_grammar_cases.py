#!/usr/bin/env python3
# Regenerates quote_grammar_cases.json by hand (the tests only read the table):
#   python3 tests/core/data/gen_quote_grammar_cases.py tests/core/data/quote_grammar_cases.json
# It runs the grammar's reference regular expressions with the re module over a
# seeded mix of chat lines and records what each one must yield.
import re, unicodedata, random, json, sys

SENDER_TS = re.compile(r"^\s*(?P<sender>.+?)\s*\((?P<ts>\d{1,2}:\d{2}:\d{2})\)\s*[:：]\s*(?P<body>.*)$")
PRICE_SIDE = re.compile(r"^\s+(?P<price>\d{1,3})(?!\d)\s*(?P<side>[+-]|사자|팔자)\s*")
SET_CORE = r"(?P<a>\d{1,3})(?!\d)(?P<sep>[ /.])(?P<b>\d{1,3})(?!\d)(?:\s*(?:세트|셋))?\s*(?P<side>[+-]|사자|팔자)"
SET_AFTER = re.compile(r"^\s+" + SET_CORE + r"\s*")
SET_BODY = re.compile("^" + SET_CORE + r"\s*$")
QTY = re.compile(r"^(?P<num>\d+)\s*억?")
QUOTE_LIKE = re.compile(r"(?<![\d-])\d{2}-\d{1,2}(?![\d-])\s+(?:\d{1,3}(?!\d)[ /.]\d{1,3}(?!\d)\s*(?:세트|셋)?\s*(?:[+-]|사자|팔자)|\d{1,3}(?!\d)\s*(?:[+-]|사자|팔자))")
LEVEL_DIGITS = re.compile(r"(\d{1,3})(?!\d)")
SCRAP = {"자툴", "자투리"}

def target_pattern(t):
    return re.compile(r"(?<![\d-])" + re.escape(t) + r"(?![\d-])")

def frac_digits(text):
    s = str(text or "").strip()
    if not s or not all(unicodedata.decimal(c, -1) >= 0 for c in s) or not 1 <= len(s) <= 3:
        raise ValueError("Level must be 1 to 3 digits")
    return int(s.ljust(3, "0"))

# Heads are judged by digit value, so full-width levels wrap like ASCII ones.
def head_digit(t):
    s = str(t or "").strip()
    if not s:
        return -1
    return unicodedata.decimal(s[0], -2)

def lift_low_side(lt, ln, ht, hn):
    a, b = head_digit(lt), head_digit(ht)
    if (a == -1 or 0 <= a <= 2) and (b == -1 or b in (8, 9)) and hn > ln:
        return ln + 1000
    return ln

def pair_frac(l, r):
    ln = frac_digits(l)
    rn = lift_low_side(r, frac_digits(r), l, ln)
    return (ln + rn) / 2

def round_frac(frac, lf):
    d = round(frac * 2)
    h = d // 2
    if d % 2 and (lf or "").strip().upper() != "BID":
        h += 1
    return h

def quote_level_digits(tok):
    m = LEVEL_DIGITS.match(tok.strip())
    return m.group(1) if m else ""

def level_digits(tok, lf):
    m = SET_BODY.match(tok.strip())
    if not m:
        return quote_level_digits(tok)
    v = round_frac(pair_frac(m.group("a"), m.group("b")), lf)
    return f"{v:03d}" if v < 1000 else str(v)

def quote_cross_text(tok):
    return "" if SET_BODY.match(tok.strip()) else quote_level_digits(tok)

def extract_meta(line):
    m = SENDER_TS.match(line)
    if not m:
        return None, None, line
    sender = m.group("sender").strip() or None
    # Time digits count by value, like every other digit of a chat line.
    h, mi, s = (int(x) for x in m.group("ts").split(":"))
    ts = f"{h:02d}:{mi:02d}:{s:02d}" if h <= 23 and mi <= 59 and s <= 59 else None
    return sender, ts, m.group("body")

def accept_qty(rest, req):
    text = rest.strip()
    if text in SCRAP:
        return (100, True, text) if req is None else None
    parsed = None
    token = ""
    if text and not text.startswith("("):
        m = QTY.match(text)
        if not m:
            return None
        parsed = int(m.group("num"))
        token = m.group(0)
        after = text[m.end():].strip()
        if after and not after.startswith("("):
            return None
    if parsed is None:
        return (100, False, "") if req is None or req == 100 else None
    if req is not None and parsed != req:
        return None
    return (parsed, False, token)

def parse_quote_line(line, target, yp, req_side="ANY", req_qty=100):
    if not line or not line.strip():
        return None
    m = target_pattern(target).search(line)
    if not m:
        return None
    sender, ts, _ = extract_meta(line)
    after = line[m.end():]
    sm = SET_AFTER.match(after)
    matched = sm or PRICE_SIDE.match(after)
    if not matched:
        return None
    q = accept_qty(after[matched.end():], req_qty)
    if q is None:
        return None
    side = {"+": "BUY", "사자": "BUY", "-": "SELL", "팔자": "SELL"}[matched.group("side")]
    required = (req_side or "ANY").upper()
    if required in ("BUY", "SELL") and required != side:
        return None
    frac = pair_frac(sm.group("a"), sm.group("b")) if sm else float(frac_digits(matched.group("price")))
    return dict(raw_line=line.strip(), raw_token=matched.group(0).strip(), yield_value=float(yp) + frac / 1000.0,
                side=side, timestamp=ts, sender=sender, quantity=q[0], qty_token=q[2],
                bare_confirm=bool(sm) or q[1], frac=frac)

rnd = random.Random(20261217)
FW = {str(i): chr(0xFF10 + i) for i in range(10)}
AI = {str(i): chr(0x0660 + i) for i in range(10)}

def digits(n):
    s = "".join(rnd.choice("0123456789") for _ in range(n))
    r = rnd.random()
    if r < 0.12:
        s = "".join(FW[c] for c in s)
    elif r < 0.16:
        s = "".join(AI[c] if rnd.random() < 0.5 else c for c in s)
    return s

def pick(items, weights=None):
    return rnd.choices(items, weights=weights)[0]

BLANKS = [" ", "  ", "\t", "\u00a0", "\u3000", "", "\n", "\u2003", "\u200b", " \u3000"]
BW = [30, 6, 4, 3, 3, 6, 2, 2, 1, 1]

def blank():
    return pick(BLANKS, BW)

def level():
    return digits(pick([1, 2, 3, 4], [4, 6, 3, 1]))

def token():
    if rnd.random() < 0.35:
        sep = pick([" ", "/", ".", "-", "//", "\t"], [4, 4, 2, 1, 1, 1])
        word = pick(["", "세트", "셋", "세"], [5, 2, 2, 1])
        t = level() + sep + level() + pick(["", " ", "  "]) + word + pick(["", " "])
    else:
        t = level() + pick(["", " ", "\t", "  "], [8, 3, 1, 1])
    return t + pick(["+", "-", "사자", "팔자", "", "±", "사"], [8, 8, 3, 3, 1, 1, 1])

TRAIL = ["", " 100억", " 5 억", " 5억", " 5억원", " 50", " (확인)", " 자투리", " 자툴", " (자투리)", " 자투리 (확인)",
         " 26-6 13-", " ５억", " 0", " 123456789012", " 5 (확인)", "  ", " (확인) 13-", "억", " x", " 100 억", " 5", " 05",
         "\n", " 5억 (확인)", " 5억 x", " 50억 ", "(확인)", " ５０"]

PREFIX = ["", "", "", "A증권 딜러 (9:05:03) : ", "홍길동 (12:30:45)：", " (9:05:03) : ", "(9:05:03) : ", "x (25:00:00) : ",
          "김 (부장) (10:11:12): ", "26-5 데스크 (9:05:03) : ", "  B (9:05:03) 26-5 ", "\t 딜러(1:02:03):", "C (9:5:03) : ",
          "D (09:05:60) : ", "E (23:59:59)\n: ", "F\n(9:05:03): ", "G (9:05:03) (10:00:00) : ", "H (٩:٠٥:٠٣) : ",
          "I ( 9:05:03) : ", "J (9:05:03)  ", "\n K (9:05:03) : "]

CHATTER = ["", "", "", "안녕하세요 ", "26-6 13- ", "x", "1", "-", "오늘 ", "126-5 12+ ", "국고 ", "27-10 5사자 "]

INSTR = ["26-5", "26-5", "26-5", "26-5", "126-5", "26-51", "26-5-1", "２６-５", "a26-5", "26-5 26-5", "26 -5"]

cases = []
def clean_token():
    if rnd.random() < 0.35:
        t = level() + pick([" ", "/", "."]) + level() + pick(["", " 세트", "셋", " 셋 "])
    else:
        t = level() + pick(["", " "], [5, 1])
    return t + pick(["+", "-", "사자", "팔자"], [3, 3, 1, 1])

def clean_level():
    return digits(pick([1, 2, 3], [4, 6, 3]))

for i in range(1200):
    target = pick(["26-5", "27-10", "5", "26-5"], [12, 1, 1, 2])
    if rnd.random() < 0.5:
        tok = clean_token().replace("\x00", "")
        line = pick(PREFIX[:8]) + pick(["", "", "국고 "]) + "26-5" + pick([" ", " ", "\t", "\u3000"]) + tok + pick(["", "", " 100억", " 5억", " (확인)", " 자투리", " 50", " ５억"])
        target = "26-5"
    else:
        line = pick(PREFIX) + pick(CHATTER) + pick(INSTR) + blank() + token() + pick(TRAIL, [6] + [1] * (len(TRAIL) - 1))
    if rnd.random() < 0.1:
        line = line + pick([" ", "\n", "\t", " 끝"])
    if rnd.random() < 0.05:
        line = pick([" ", "\t", "\u3000"]) + line
    req_side = pick(["ANY", "BUY", "SELL", "buy", "BID", " BUY", "", None], [10, 3, 3, 1, 1, 1, 1, 1])
    req_qty = pick([100, None, 5, 50, 0], [6, 4, 2, 1, 1])
    yp = pick([2.0, 3.0, 0.0])
    q = parse_quote_line(line, target, yp, req_side, req_qty)
    sender, ts, body = extract_meta(line)
    s = line.strip()
    like = len(s) >= 2 and bool(QUOTE_LIKE.search(s))
    case = dict(line=line, target=target, required_side=req_side, required_qty=req_qty, yield_prefix=yp,
                quote=q, meta=[sender, ts, body], quote_like=like)
    if q:
        tok = q["raw_token"]
        case["digits"] = [level_digits(tok, "BID"), level_digits(tok, "OFFER"), quote_cross_text(tok)]
    cases.append(case)

hits = sum(1 for c in cases if c["quote"])
metas = sum(1 for c in cases if c["meta"][1] or c["meta"][0])
likes = sum(1 for c in cases if c["quote_like"])
print(f"{len(cases)} cases, {hits} quotes, {metas} prefixes, {likes} quote-like", file=sys.stderr)
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write("[\n")
    f.write(",\n".join(json.dumps(c, ensure_ascii=False) for c in cases))
    f.write("\n]\n")

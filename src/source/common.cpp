#include "source/common.h"

#include <openssl/evp.h>

#include "source/source_log.h"

namespace qv::source {

std::size_t SourceLineHash::operator()(const SourceLine& line) const noexcept {
    std::size_t h = std::hash<std::string>{}(line.text);
    return h ^ (std::hash<std::string>{}(line.watermark_key) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

SourceLine source_line(std::string text, std::optional<std::string> watermark_key) {
    std::string key = watermark_key ? std::move(*watermark_key) : text;
    return SourceLine{std::move(text), std::move(key)};
}

std::vector<SourceLine> as_source_lines(const std::vector<std::string>& lines) {
    std::vector<SourceLine> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(SourceLine{l, l});
    return out;
}

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// SHA-1 fetched once, not looked up on every digest.
const EVP_MD* sha1_digest() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return md;
}

}  // namespace

std::string message_fingerprint(std::string_view text) {
    // One digest context per thread, reused: a fingerprint allocates only its result.
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const EVP_MD* md = sha1_digest();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!md || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw RuntimeError("SHA-1 digest failed");
    static const char* hex = "0123456789abcdef";
    std::string out(2 * static_cast<std::size_t>(len), '\0');
    for (unsigned int i = 0; i < len; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0xF];
    }
    return out;
}

void BaseSourceReader::remember(const std::string& fp, std::optional<long long> window) {
    long long w = window.value_or(WATERMARK_WINDOW);
    if (watermark_.count(fp)) return;
    ++watermark_version_;
    watermark_.insert(fp);
    watermark_order_.push_back(fp);
    while (w > 0 && static_cast<long long>(watermark_order_.size()) > w) {
        watermark_.erase(watermark_order_.front());
        watermark_order_.pop_front();
    }
}

SharedLines BaseSourceReader::visible_lines() {
    return std::make_shared<const std::vector<SourceLine>>(get_visible_message_lines());
}

void BaseSourceReader::initialize_from(const std::vector<SourceLine>& current, bool process_existing_on_start) {
    const std::size_t start = watermark_window_start(current.size());
    ++watermark_version_;
    watermark_.clear();
    watermark_order_.clear();
    if (!process_existing_on_start)
        for (std::size_t i = start; i < current.size(); ++i) remember(message_fingerprint(current[i].watermark_key));
    initialized_ = true;
    detail::log_info("source watermark | existing=%s | dump=%s | window=%s | process_existing=%s",
                     {static_cast<long long>(current.size() - start), static_cast<long long>(current.size()),
                      WATERMARK_WINDOW, process_existing_on_start});
}

void BaseSourceReader::initialize_watermark(bool process_existing_on_start,
                                            const std::optional<std::vector<SourceLine>>& lines) {
    if (lines) {
        initialize_from(*lines, process_existing_on_start);
        return;
    }
    const SharedLines current = visible_lines();
    initialize_from(*current, process_existing_on_start);
}

void BaseSourceReader::reseed_watermark_from_visible() {
    const SharedLines lines = visible_lines();
    const std::vector<SourceLine>& current = *lines;
    const std::size_t start = watermark_window_start(current.size());
    for (std::size_t i = start; i < current.size(); ++i) remember(message_fingerprint(current[i].watermark_key));
    initialized_ = true;
    detail::log_info("source watermark reseed | visible=%s | window=%s | total=%s",
                     {static_cast<long long>(current.size()), static_cast<long long>(current.size() - start),
                      static_cast<long long>(watermark_.size())});
}

std::vector<SourceLine> BaseSourceReader::get_new_message_lines(bool process_existing_on_start) {
    const SharedLines lines = visible_lines();
    const std::vector<SourceLine>& current = *lines;
    const std::size_t start = watermark_window_start(current.size());
    std::vector<SourceLine> result;
    if (!initialized_) {
        initialize_from(current, process_existing_on_start);
        if (!process_existing_on_start) return result;
        for (std::size_t i = start; i < current.size(); ++i) {
            remember(message_fingerprint(current[i].watermark_key));
            result.push_back(current[i]);
        }
        return result;
    }
    if (lines == quiet_lines_ && watermark_version_ == quiet_version_) return result;
    for (std::size_t i = start; i < current.size(); ++i) {
        const std::string fp = message_fingerprint(current[i].watermark_key);
        if (watermark_.count(fp)) continue;
        remember(fp);
        result.push_back(current[i]);
    }
    if (result.empty()) {
        quiet_lines_ = lines;
        quiet_version_ = watermark_version_;
    } else {
        quiet_lines_.reset();
    }
    return result;
}

}  // namespace qv::source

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

std::string message_fingerprint(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1)
        throw RuntimeError("SHA-1 digest failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

void BaseSourceReader::remember(const std::string& fp, std::optional<long long> window) {
    long long w = window.value_or(WATERMARK_WINDOW);
    if (watermark_.count(fp)) return;
    watermark_.insert(fp);
    watermark_order_.push_back(fp);
    while (w > 0 && static_cast<long long>(watermark_order_.size()) > w) {
        watermark_.erase(watermark_order_.front());
        watermark_order_.pop_front();
    }
}

void BaseSourceReader::initialize_watermark(bool process_existing_on_start,
                                            const std::optional<std::vector<SourceLine>>& lines) {
    std::vector<SourceLine> current = lines ? *lines : get_visible_message_lines();
    std::vector<SourceLine> window = watermark_window(current);
    watermark_.clear();
    watermark_order_.clear();
    if (!process_existing_on_start)
        for (const auto& line : window) remember(message_fingerprint(line.watermark_key));
    initialized_ = true;
    detail::log_info("source watermark | existing=%s | dump=%s | window=%s | process_existing=%s",
                     {static_cast<long long>(window.size()), static_cast<long long>(current.size()),
                      WATERMARK_WINDOW, process_existing_on_start});
}

void BaseSourceReader::reseed_watermark_from_visible() {
    std::vector<SourceLine> current = get_visible_message_lines();
    std::vector<SourceLine> window = watermark_window(current);
    for (const auto& line : window) remember(message_fingerprint(line.watermark_key));
    initialized_ = true;
    detail::log_info("source watermark reseed | visible=%s | window=%s | total=%s",
                     {static_cast<long long>(current.size()), static_cast<long long>(window.size()),
                      static_cast<long long>(watermark_.size())});
}

std::vector<SourceLine> BaseSourceReader::get_new_message_lines(bool process_existing_on_start) {
    std::vector<SourceLine> lines = get_visible_message_lines();
    std::vector<SourceLine> window = watermark_window(lines);
    std::vector<SourceLine> result;
    if (!initialized_) {
        initialize_watermark(process_existing_on_start, lines);
        if (!process_existing_on_start) return result;
        for (auto& line : window) {
            remember(message_fingerprint(line.watermark_key));
            result.push_back(std::move(line));
        }
        return result;
    }
    for (auto& line : window) {
        std::string fp = message_fingerprint(line.watermark_key);
        if (watermark_.count(fp)) continue;
        remember(fp);
        result.push_back(std::move(line));
    }
    return result;
}

}  // namespace qv::source

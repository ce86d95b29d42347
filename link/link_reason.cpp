/*
 * Builds the reason's text by loading a string table entry and filling its placeholders.
 */
#include "link/link_reason.h"

#include "platform/app_env.h"

namespace kestrum {

std::string LinkReason::Text(uint16_t language) const {
  if (id == 0) return {};
  std::string text = LoadResString(id, language);
  if (text.empty()) text = LoadResString(id, kLangEnglish);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // {N}: the N-th argument; anything else stands as it is.
    if (text[i] == '{' && i + 2 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9' && text[i + 2] == '}') {
      const std::size_t n = static_cast<std::size_t>(text[i + 1] - '1');
      if (n < args.size()) out += args[n];
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string LinkReason::English() const { return Text(kLangEnglish); }

void SetReason(LinkReason* why, uint32_t id, std::vector<std::string> args) {
  if (why == nullptr) return;
  why->id = id;
  why->args = std::move(args);
}

}  // namespace kestrum

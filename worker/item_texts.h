// String-table ids and small text helpers the item drivers share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum {

constexpr uint32_t kStrItemCaption = 2010;  // + item id
constexpr uint32_t kStrNoTestItem = 3000;
constexpr uint32_t kStrProcessing = 3017;   // "%s, Processing..."
constexpr uint32_t kStrUserStopped = 3018;
constexpr uint32_t kStrSucceed = 3019;
constexpr uint32_t kStrFail = 3020;
constexpr uint32_t kStrVerifying = 4002;    // "%s,Verifing..."

// A string-table text with its one "%s" replaced by arg (the text itself when it has none).
std::string ResFormat(uint32_t id, const std::string& arg);
// The caption of an item id (string 2010 + id).
std::string ItemCaption(uint16_t id);
// Splits at every separator, empty pieces kept: ",a,,b" gives "", "a", "", "b".
std::vector<std::string> SplitText(const std::string& text, char separator);

}  // namespace kestrum

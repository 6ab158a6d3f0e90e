#include "common/text.hpp"

namespace tollvane {

std::string_view trim(std::string_view text) {
    const std::size_t start = text.find_first_not_of(WHITE_SPACE);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(WHITE_SPACE) - start + 1);
}

}  // namespace tollvane

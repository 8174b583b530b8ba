#include "engine/rank_engine/text.h"

#include <QString>

namespace tallyo::engine {

std::string trim(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

}  // namespace tallyo::engine

namespace tallyo::engine {

std::string cut_text(std::string_view text, size_t count) {
    size_t position = 0;
    size_t characters = 0;
    while (position < text.size() && characters < count) {
        const auto lead = static_cast<unsigned char>(text[position]);
        const size_t length = lead < 0x80           ? 1
                              : (lead >> 5) == 0x6  ? 2
                              : (lead >> 4) == 0xE  ? 3
                              : (lead >> 3) == 0x1E ? 4
                                                    : 1;
        position = std::min(text.size(), position + length);
        ++characters;
    }
    return std::string(text.substr(0, position));
}

}  // namespace tallyo::engine

#include "engine/rank_engine/text.h"

#include <QString>

namespace tallyo::engine {

std::string trim(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().toStdString();
}

}  // namespace tallyo::engine

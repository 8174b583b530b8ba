/*
 * Reads a Qt resource on the first request for its path and answers later requests from a map
 * guarded by a mutex.
 */
#include "engine/rank_engine/script_resource.h"

#include <map>
#include <mutex>

#include <QFile>
#include <QString>

namespace tallyo::engine {
namespace {

std::string read_resource(std::string_view path) {
    QFile file(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll().toStdString();
}

}  // namespace

const std::string& script_resource(std::string_view path) {
    // Scripts never change while the program runs; map entries never move once made.
    static std::mutex lock;
    static std::map<std::string, std::string, std::less<>> resources;
    // Held across lookup and read, so two threads cannot both load a new path.
    std::lock_guard guard(lock);
    auto found = resources.find(path);
    if (found == resources.end()) {
        // A failed read is stored as an empty string, so it is not tried again.
        found = resources.emplace(std::string(path), read_resource(path)).first;
    }
    return found->second;
}

}  // namespace tallyo::engine

#include "engine/page/page_scripts.h"

#include <map>
#include <mutex>

#include <QFile>
#include <QString>

namespace tallyo::engine {
namespace {

// Scripts never change while the program runs; each is read and composed once.
struct ScriptCache {
    std::mutex lock;
    std::map<std::string, std::string, std::less<>> resources;
    std::map<std::string, std::string, std::less<>> readers;
};

ScriptCache& cache() {
    static ScriptCache instance;
    return instance;
}

std::string read_resource(std::string_view path) {
    QFile file(QString::fromUtf8(path.data(), static_cast<qsizetype>(path.size())));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll().toStdString();
}

// Drops trailing blanks and semicolons so that the function expression can sit inside a call.
std::string without_trailing_terminator(std::string source) {
    while (!source.empty() && (source.back() == ';' || source.back() == '\n' || source.back() == ' ' ||
                               source.back() == '\r' || source.back() == '\t')) {
        source.pop_back();
    }
    return source;
}

}  // namespace

const std::string& script_resource(std::string_view path) {
    ScriptCache& scripts = cache();
    std::lock_guard guard(scripts.lock);
    auto found = scripts.resources.find(path);
    if (found == scripts.resources.end()) {
        found = scripts.resources.emplace(std::string(path), read_resource(path)).first;
    }
    return found->second;
}

const std::string& card_reader_script(std::string_view name) {
    const std::string rules = script_resource(":/scripts/card_rules.js");
    const std::string reader = script_resource(":/scripts/" + std::string(name) + ".js");
    ScriptCache& scripts = cache();
    std::lock_guard guard(scripts.lock);
    auto found = scripts.readers.find(name);
    if (found == scripts.readers.end()) {
        // The rules are declarations; the reader is called from inside the same function so
        // that the evaluation stays one function of one argument. Its value travels as one JSON
        // text: the protocol carries a string far faster than a list of objects.
        std::string composed = "(function (arg) {\n" + rules + "\nreturn JSON.stringify((\n" +
                               without_trailing_terminator(reader) + "\n)(arg));\n})";
        found = scripts.readers.emplace(std::string(name), std::move(composed)).first;
    }
    return found->second;
}

nlohmann::json card_reader_value(const nlohmann::json& evaluated) {
    if (!evaluated.is_string()) {
        return nullptr;
    }
    return nlohmann::json::parse(evaluated.get_ref<const std::string&>(), nullptr, false);
}

}  // namespace tallyo::engine

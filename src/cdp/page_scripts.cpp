/*
 * Supplies JavaScript source text: scripts read from the Qt resources, and expressions assembled
 * from a function and its arguments. call_expression passes its source through function_expression
 * first, so that the function can stand inside parentheses.
 */
#include "cdp/page_scripts.h"

#include <map>

#include <QFile>

#include "cdp/errors.h"

namespace tallyo::cdp::detail {

const std::string& page_script(const std::string& name) {
    // Each thread has its own cache, so no lock is needed. Map nodes never move, so a returned
    // reference stays valid through later insertions, until its thread ends.
    thread_local std::map<std::string, std::string> cache;
    const auto it = cache.find(name);
    if (it != cache.end()) {
        return it->second;
    }
    QFile file(QStringLiteral(":/tallyo/cdp/scripts/") + QString::fromStdString(name));
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error("no page script \"" + name + "\" in the resources", "page_script");
    }
    const QByteArray text = file.readAll();
    return cache.emplace(name, std::string(text.constData(), static_cast<size_t>(text.size()))).first->second;
}

std::string argument_source(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string call_expression(const std::string& function_source, const std::string& arguments) {
    const std::string body = function_expression(function_source);
    // The newline keeps a trailing line comment of the source from swallowing the call.
    return "(" + body + "\n)(" + arguments + ")";
}

}  // namespace tallyo::cdp::detail

namespace tallyo::cdp {

std::string function_expression(const std::string& function_source) {
    // Only the tail is cut: "f;\n" gives "f", while semicolons further in stay. A source of
    // nothing but blanks and semicolons gives an empty string.
    const auto end = function_source.find_last_not_of(" \t\r\n;");
    return end == std::string::npos ? std::string() : function_source.substr(0, end + 1);
}

}  // namespace tallyo::cdp

#include "engine/page/page_scripts.h"

#include <map>
#include <mutex>
#include <optional>

#include <QString>

#include "cdp/json_text.h"
#include "cdp/page_scripts.h"
#include "engine/rank_engine/script_resource.h"

namespace tallyo::engine {
namespace {

// Readers never change while the program runs; each is composed once.
struct ReaderCache {
    std::mutex lock;
    std::map<std::string, std::string, std::less<>> readers;
};

ReaderCache& cache() {
    static ReaderCache instance;
    return instance;
}

}  // namespace

const std::string& card_reader_script(std::string_view name, ReaderForm form) {
    // References into the cache, whose entries never move; taken before the lock is held.
    const std::string& rules = script_resource(":/scripts/card_rules.js");
    const std::string& reader = script_resource(":/scripts/" + std::string(name) + ".js");
    const std::string& transfer = script_resource(":/scripts/candidate_transfer.js");
    const std::string key = std::string(name) + "#" + std::to_string(static_cast<int>(form));
    ReaderCache& scripts = cache();
    std::lock_guard guard(scripts.lock);
    auto found = scripts.readers.find(key);
    if (found == scripts.readers.end()) {
        // The rules are declarations, evaluated once around the reader, so that a reader kept
        // resident in the tab keeps their memos between calls; the whole is one expression
        // that gives a function of one argument. Records travel as one JSON text: the protocol
        // carries a string far faster than a list of objects.
        const std::string read = "const read = (\n" + cdp::function_expression(reader) + "\n);\n";
        std::string body;
        switch (form) {
            case ReaderForm::value:
                body = rules + "\n" + read + "return read;\n";
                break;
            case ReaderForm::candidates:
                body = rules + "\n" + transfer + "\n" + read +
                       "return (arg) => pelkPackCandidates(read(arg));\n";
                break;
            case ReaderForm::changes:
                body = rules + "\n" + transfer + "\n" + read +
                       "const answers = pelkAnswerLog();\n"
                       "return (arg) => pelkPackChanges(read(arg), arg && arg.knownAnswer, answers);\n";
                break;
        }
        found = scripts.readers.emplace(key, "(() => {\n" + body + "})()").first;
    }
    return found->second;
}

namespace {

const std::string& string_or_empty(const nlohmann::json& value) {
    static const std::string empty;
    return value.is_string() ? value.get_ref<const std::string&>() : empty;
}

// A piece of `text` given by UTF-16 offset and length, as the page counts them.
class TextPieces {
  public:
    explicit TextPieces(const std::string& text) : text_(text) {}
    std::string piece(const nlohmann::json& offset, const nlohmann::json& length) {
        if (!offset.is_number_integer() || !length.is_number_integer()) {
            return {};
        }
        if (!utf16_) {
            utf16_ = QString::fromStdString(text_);
        }
        return utf16_->mid(offset.get<qsizetype>(), length.get<qsizetype>()).toStdString();
    }

  private:
    const std::string& text_;
    std::optional<QString> utf16_;
};

// One packed record; nullopt for an entry of another shape.
std::optional<CandidateRecord> record_from_entry(const nlohmann::json& entry) {
    if (!entry.is_array() || entry.size() != 6) {
        return std::nullopt;
    }
    CandidateRecord record;
    record.href = string_or_empty(entry[0]);
    record.text = string_or_empty(entry[2]);
    TextPieces pieces(record.text);
    const nlohmann::json& title = entry[1];
    record.title =
        title.is_array() && title.size() == 2 ? pieces.piece(title[0], title[1]) : string_or_empty(title);
    const nlohmann::json& identity = entry[3];
    record.page_identity = identity.is_array() && identity.size() == 3
                               ? string_or_empty(identity[0]) + pieces.piece(identity[1], identity[2])
                               : string_or_empty(identity);
    const int flags = entry[4].is_number_integer() ? entry[4].get<int>() : 0;
    record.is_ad = (flags & 1) != 0;
    record.matched = (flags & 2) != 0;
    record.match_source = string_or_empty(entry[5]);
    return record;
}

// A title cut inside an emoji comes as a lone surrogate escape: read as U+FFFD, not refused.
nlohmann::json parsed_text(const nlohmann::json& evaluated) {
    return evaluated.is_string() ? cdp::parse_browser_json(evaluated.get_ref<const std::string&>())
                                 : nlohmann::json();
}

}  // namespace

std::vector<CandidateRecord> candidates_from_transfer(const nlohmann::json& evaluated) {
    std::vector<CandidateRecord> records;
    const nlohmann::json packed = parsed_text(evaluated);
    if (!packed.is_array()) {
        return records;
    }
    records.reserve(packed.size());
    for (const nlohmann::json& entry : packed) {
        if (std::optional<CandidateRecord> record = record_from_entry(entry)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

std::optional<ReaderAnswer> answer_from_changes(const nlohmann::json& evaluated, const ReaderAnswer* held) {
    const nlohmann::json packed = parsed_text(evaluated);
    if (!packed.is_array() || packed.size() != 3 || !packed[0].is_string() || !packed[1].is_string() ||
        !packed[2].is_array()) {
        return std::nullopt;
    }
    const std::string& base = packed[1].get_ref<const std::string&>();
    if (!base.empty() && (held == nullptr || held->id != base)) {
        return std::nullopt;
    }
    ReaderAnswer answer;
    answer.id = packed[0].get<std::string>();
    answer.records.reserve(packed[2].size());
    for (const nlohmann::json& entry : packed[2]) {
        if (entry.is_number_unsigned()) {
            const auto position = entry.get<std::size_t>();
            if (held == nullptr || base.empty() || position >= held->records.size()) {
                return std::nullopt;
            }
            answer.records.push_back(held->records[position]);
        } else if (std::optional<CandidateRecord> record = record_from_entry(entry)) {
            answer.records.push_back(std::move(*record));
        }
    }
    return answer;
}

}  // namespace tallyo::engine

// Page identities and fingerprints: the local evidence that a results list really changed after a
// page click, and the key by which the scrolling collectors recognise one product seen twice.
#pragma once

#include <string>
#include <vector>

#include "engine/rank_engine/candidate_record.h"

namespace tallyo::engine {

// The identities of the first (at most 10) distinct organic records of a list, in list order.
using PageFingerprint = std::vector<std::string>;

// The overlap figures of two fingerprints; all zero when either is empty.
struct FingerprintStats {
    int base = 0;            // the shorter length, at least 1
    int overlap = 0;         // identities present in both
    int same_positions = 0;  // indexes at which both hold the same identity

    bool operator==(const FingerprintStats&) const = default;
};

// The fingerprint of a list: advertisements and empty or repeated identities skipped.
PageFingerprint page_fingerprint_from_candidates(const std::vector<CandidateRecord>& records, int limit = 10);

// A product's identity that survives late rendering: the stable ids without the title for
// "ids:" identities, title and link for text identities; empty only for an empty identity.
std::string wide_candidate_accumulation_key(const CandidateRecord& record);

namespace detail {

// The record's own page identity when it has one, else "id:" with a stable id from its link,
// else "txt:" with the start of its normalised title and text.
std::string candidate_page_identity(const CandidateRecord& record);

// True when the latest list is a different result set from the previous one; a re-render in
// which only one or two entries differ is not.
bool fingerprint_confirms_page_change(const PageFingerprint& previous, const PageFingerprint& latest);

// True when the latest list is the reference list again (enough shared or same-placed entries).
bool fingerprint_confirms_same_page(const PageFingerprint& reference, const PageFingerprint& latest);

FingerprintStats fingerprint_debug_stats(const PageFingerprint& previous, const PageFingerprint& latest);

// White space collapsed to one blank, trimmed, lower-cased, then cut to `limit` UTF-16 units
// (never between the two halves of a surrogate pair); a negative limit keeps it whole.
std::string normalized_identity_text(const std::string& text, int limit = -1);

}  // namespace detail

}  // namespace tallyo::engine

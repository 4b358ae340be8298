// The data store's readers of loosely typed stored values. Every comparison,
// count or test the store makes on a value goes through one of these, so the
// store reads a value the same way everywhere. The event handlers have their
// own readers with other rules; these serve the store alone.
//
// A missing member and a JSON null read alike: pass storeField(obj, key),
// which gives a null value for a missing member. All functions are pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace datastore {

// The member key of obj, or a null value when obj is no object or lacks it.
// The reference stays valid as long as obj does.
const nlohmann::json& storeField(const nlohmann::json& obj, std::string_view key);

// Text: null gives ""; a text is trimmed (Unicode White_Space); anything
// else gives its text form, trimmed. An integral number below 2^53 in
// magnitude is written as its digits, other numbers in Go's %v form.
std::string storeString(const nlohmann::json& v);

// List of texts: a list gives each element's text (as storeString), empty
// results dropped; a text is split at blanks, commas, semicolons and line
// feeds (empty pieces dropped); anything else gives an empty list.
std::vector<std::string> storeStrings(const nlohmann::json& v);

// Whole number: the one loose integer reader (base::ReadLooseInteger): an
// integer as it is; a double truncated toward zero, valid when exact and in
// range; a trimmed base-10 text with an optional sign (out of range: the
// nearest limit, invalid); anything else 0, invalid.
using StoreInteger = base::LooseInteger;
StoreInteger storeInteger(const nlohmann::json& v);

// Switch: a boolean as it is; a number when not zero; a text, trimmed and
// lower-cased, when it is "1", "是", "true", "开启" or "enabled"; else false.
// Wider than the handlers' switch test (SwitchValueOn): the store's
// migrations read data older versions and operators wrote by hand, so they
// take "是", blanks and any letter case as the store always has.
bool storeBool(const nlohmann::json& v);

struct StoreTime {
  base::SystemTime time = base::SystemTime::min();  // the zero time when invalid
  bool valid = false;
};
// Instant: a trimmed RFC 3339 date-time text ("T", optional fraction, "Z" or
// a numeric offset; instants outside SystemTime's range clamped, so
// "0001-01-01T00:00:00Z" is the zero time); anything else the zero time,
// invalid.
StoreTime storeTime(const nlohmann::json& v);

// The file's time form: RFC 3339 in the local zone ("Z" when the offset is
// zero) with up to nine fraction digits, trailing zeros dropped; the zero
// time (SystemTime::min()) as "0001-01-01T00:00:00Z".
std::string formatStoreTime(base::SystemTime t);
}  // namespace datastore

// The record text: whether it is a JSON object, and looking up one member.
#pragma once

#include <cjson/cJSON.h>

// Gives the text of the member `key` of the JSON object `object`, or null
// when the member is missing or its value is not a string (or object is not
// an object). Keys compare without regard to the case of ASCII letters, and
// the first matching member counts, even when a later one is a string. The
// text belongs to object and lives as long as it does.
const char *get_string_member(const cJSON *object, const char *key);

// Whether text, as a whole, is one JSON object (blanks around it allowed,
// nothing else after it).
bool is_json_object(const char *text);

#include "member.h"

const char *get_string_member(const cJSON *object, const char *key) {
    if (!cJSON_IsObject(object)) {
        return nullptr;
    }
    const cJSON *item = cJSON_GetObjectItem(object, key);
    if (!cJSON_IsString(item)) {
        return nullptr;
    }
    return item->valuestring;
}

bool is_json_object(const char *text) {
    cJSON *parsed = cJSON_ParseWithOpts(text, nullptr, 1);
    const bool object = cJSON_IsObject(parsed);
    cJSON_Delete(parsed);
    return object;
}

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

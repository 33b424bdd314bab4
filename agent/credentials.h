// The MQTT login of the agent: a user name and a password, which deployments
// set through the environment so that the password never appears on a
// command line:
//   TAVAC_MQTT_USERNAME       the user name; "root" when unset
//   TAVAC_MQTT_PASSWORD_FILE  a file whose text up to its first line end is
//                             the password; when unset, the password is the
//                             Base64 text of the client id
// Both are read once, at start. The password is never logged.
#pragma once

// Owned texts, released with credentials_release.
struct mqtt_credentials {
    char *username = nullptr;
    char *password = nullptr;
};

// The longest password that MQTT can carry.
constexpr int MAX_PASSWORD_LENGTH = 65535;

// Fills credentials from the values of the two variables (null when unset)
// and the client id. 0, or -1 with nothing held: a set but empty user name,
// a password file that cannot be read, or whose first line is empty, holds
// a zero byte or is longer than MAX_PASSWORD_LENGTH, is logged at level 0;
// running out of memory in the Base64 encoder is not logged.
int credentials_make(const char *client_id, const char *username_value,
                     const char *password_file_value, mqtt_credentials *credentials);

// Reads the two variables of the environment and calls credentials_make.
int credentials_from_environment(const char *client_id, mqtt_credentials *credentials);

// Releases both texts; credentials can be made again afterwards.
void credentials_release(mqtt_credentials *credentials);

#pragma once
// The one place where programs obtain their MongoDB databases, Redis connections and settings.
// The first use of any getter initialises the library once for the process (thread-safe): it
// loads `.env` into the environment, then creates two MongoDB clients and two Redis pools
// without contacting any server. An initialisation error (a required setting missing, a port
// that is not an integer, an invalid connection string) is thrown to the caller of that getter;
// a later call tries again. Programs call init() first in main so that such an error stops them
// before any thread starts. Nothing here logs or prints the connection string or a secret.
//
// Settings read at initialisation: MONGO_USERNAME, MONGO_PASSWORD, MONGO_HOST, MONGO_PORT,
// MONGO_DB_TRADE, MONGO_DB_PATTERN, REDIS_HOST_LOCAL, REDIS_PORT_LOCAL, REDIS_HOST_REMOTE,
// REDIS_PORT_REMOTE, REDIS_PASSWORD_REMOTE. Read at each call: MONGO_DB_LIVE, MONGO_DB_LIVEAD,
// CORS_ORIGINS, SMTP_Url, SMTP_Email, SMTP_CC, SMTP_Password, SMTP_PORT.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/redis/redis.h"

namespace store_links {

// A required setting is missing or does not convert.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Initialises the library if it is not yet (idempotent); throws what initialisation threw.
void init();

// The trade database `db` (MONGO_DB_TRADE on `client`): the same object at every call.
core::mongo::Database& Get_Mongo_Conn();
// A new handle on `client` for the database named by MONGO_DB_LIVE now; throws SettingError
// when unset. Opens no connection of its own.
core::mongo::Database Get_Mongo_Conn_Live();
// The same for MONGO_DB_LIVEAD.
core::mongo::Database Get_Mongo_Conn_LiveAD();
// The pattern database `Pdb` (MONGO_DB_PATTERN on `client2`): the same object at every call.
core::mongo::Database& Get_Pattern_conn();
// The local Redis `r` (REDIS_HOST_LOCAL:REDIS_PORT_LOCAL, database 0, no password).
core::redis::Pool& Get_Redis_Conn();
// The remote Redis `rds` (REDIS_HOST_REMOTE:REDIS_PORT_REMOTE, REDIS_PASSWORD_REMOTE, db 0).
core::redis::Pool& Get_Redis_dbConn();

// CORS_ORIGINS: exactly "*" gives {"*"}; otherwise the comma-separated pieces, trimmed, empty
// ones dropped, in order (duplicates kept). Unset or empty: {}.
std::vector<std::string> get_allowed_origins();

struct SmtpSettings {
  std::optional<std::string> SMTP_URL;       // SMTP_Url
  std::optional<std::string> SMTP_EMAIL;     // SMTP_Email
  std::optional<std::string> SMTP_CC;        // SMTP_CC
  std::optional<std::string> SMTP_PASSWORD;  // SMTP_Password
  int SMTP_PORT = 465;                       // SMTP_PORT; 465 when unset
};
// Throws SettingError when SMTP_PORT is set but not an integer (the empty text included).
SmtpSettings SMTP_config();

// Settings the other parts choose for themselves (hosts of peers, the log folder, a CA file,
// ...): the environment's value after `.env` was loaded, or fallback / nullopt when unset.
// These load `.env` only; they do not create the store clients.
std::string setting(std::string_view name, std::string_view fallback);
std::optional<std::string> optional_setting(std::string_view name);
// An integer setting (decimal, optional sign, white space around); throws SettingError when set
// but not an integer.
long long int_setting(std::string_view name, long long fallback);

// The log folder: LOG_DIR, default "/home/Corvane/Logs".
std::string log_dir();

// The escaping used for the user name and password in the connection string: ASCII letters,
// digits and "_.-~" stay, every other byte (a space included) becomes %XX in upper case.
std::string escape_credential(std::string_view text);

// Decimal integer text with an optional sign and white space around it, as the settings take
// it; throws SettingError naming the setting otherwise.
long long parse_int(std::string_view name, std::string_view text);

}  // namespace store_links

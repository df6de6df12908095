// The stable error codes that some caller tells apart (the page, a retry loop, a screen's choice of
// text). Producers throw with these constants and classifiers compare with them, so neither a typo nor
// a reworded message can change which branch runs. Codes that nothing classifies stay literal at their
// throw site. Text from outside the program (SQLite, libsecret, the platform authenticator) is mapped to
// one of these where it enters.
#pragma once

namespace obx::codes {

// Storage: SQLite result codes, mapped by the SQL layer.
inline constexpr const char* kDatabaseLocked = "database_locked";      // SQLITE_BUSY, SQLITE_LOCKED
inline constexpr const char* kCannotOpen = "cannot_open";              // SQLITE_CANTOPEN
inline constexpr const char* kDatabaseCorrupt = "database_corrupt";    // SQLITE_CORRUPT
inline constexpr const char* kNotADatabase = "not_a_database";         // SQLITE_NOTADB
inline constexpr const char* kDiskIoError = "disk_io_error";           // SQLITE_IOERR
inline constexpr const char* kDiskFull = "disk_full";                  // SQLITE_FULL
inline constexpr const char* kReadOnly = "read_only";                  // SQLITE_READONLY, SQLITE_PERM
inline constexpr const char* kConstraintFailed = "constraint_failed";  // SQLITE_CONSTRAINT
inline constexpr const char* kNotAuthorized = "not_authorized";        // SQLITE_AUTH
inline constexpr const char* kSqlError = "sql_error";                  // any other SQLite failure
// Storage: the SQL layer's own refusals.
inline constexpr const char* kTimedOut = "timed_out";
inline constexpr const char* kDatabaseNotLoaded = "database_not_loaded";
inline constexpr const char* kTransactionNotActive = "transaction_not_active";
inline constexpr const char* kInvalidDatabasePath = "invalid_database_path";
inline constexpr const char* kInvalidSqlParameter = "invalid_sql_parameter";
// Storage: the vault schema.
inline constexpr const char* kSchemaOutdated = "schema_outdated";
inline constexpr const char* kSchemaTooNew = "schema_too_new";

// Unlock.
inline constexpr const char* kIncorrectPassword = "incorrect_password";
inline constexpr const char* kDecryptionFailed = "decryption_failed";
inline constexpr const char* kRecoveryShareRequired = "recovery_share_required";
inline constexpr const char* kDefaultVaultProvisionAborted = "default_vault_provision_aborted";
inline constexpr const char* kDeviceShareUnavailable = "device_share_unavailable";
inline constexpr const char* kDeviceShareReleaseFailed = "device_share_release_failed";
inline constexpr const char* kUnknownShareFormat = "unknown_share_format";

// The desktop host: protection the window system cannot give (X11 and Wayland cannot keep a window
// out of screen captures), answered so and never claimed.
inline constexpr const char* kScreenCaptureUnsupported = "screen_capture_unsupported";

// The platform authenticator (mapped by its implementation of the authenticator port).
inline constexpr const char* kBiometricCancelled = "biometric_cancelled";
inline constexpr const char* kBiometricNotAllowed = "biometric_not_allowed";
inline constexpr const char* kBiometricTimedOut = "biometric_timed_out";
inline constexpr const char* kBiometricFailed = "biometric_failed";
inline constexpr const char* kBiometricUnsupported = "biometric_unsupported";
inline constexpr const char* kPrfUnsupported = "prf_unsupported";
inline constexpr const char* kBiometricNotEnabled = "biometric_not_enabled";
inline constexpr const char* kBiometricNotAvailable = "biometric_not_available";
inline constexpr const char* kBiometricReset = "biometric_reset";
inline constexpr const char* kFastUnlockExpired = "fast_unlock_expired";

// The device's secure storage (libsecret), mapped by the device-secret commands.
inline constexpr const char* kSecureStorageUnavailable = "secure_storage_unavailable";
inline constexpr const char* kSecureStorageFailed = "secure_storage_failed";

// Device preferences and the backup export.
inline constexpr const char* kUnknownDevicePreference = "unknown_device_preference";
inline constexpr const char* kBackupExportUnavailable = "backup_export_unavailable";

}  // namespace obx::codes

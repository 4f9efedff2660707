/*
 * Reads and writes the settings file and works out the install folder from it. Bytes pass through
 * an event-driven reader whose result is either complete or dropped whole, so a malformed file
 * never yields some of its fields. Changes run as one read, change and write sequence under a
 * process mutex and a file lock. The install folder comes from the first source that has a value,
 * and install_dir.txt is written from numbered records so that an older one cannot replace a newer
 * one. The functions taking the application handle find the paths through its folders.
 */
#include "app/settings.hpp"

#include "app/numbers.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "shell/shell.hpp"
#include "store/file_descriptor.hpp"
#include "store/state_files.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>

namespace zarvo {
namespace {

// Reads the settings document with the JSON reader's event interface, because its document
// parser would keep the last of two equal keys and skip a byte-order mark, both of which must
// make the file malformed here.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Filled while events arrive, so after a failure it may hold some fields; use it only when
    // parsing succeeded and `failed` is false.
    Settings settings;
    bool failed = false;

    bool null() override { return scalar(Kind::null, {}, {}); }
    // The kind `other` fits no known field, so a boolean passes only under an unknown key or
    // inside a skipped value.
    bool boolean(bool) override { return scalar(Kind::other, {}, {}); }
    bool number_integer(number_integer_t value) override {
        return scalar(Kind::number, {}, static_cast<double>(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        return scalar(Kind::number, {}, static_cast<double>(value));
    }
    bool number_float(number_float_t value, string_t const&) override {
        return scalar(Kind::number, {}, value);
    }
    bool string(string_t& value) override { return scalar(Kind::string, value, {}); }
    bool binary(binary_t&) override { return fail(); }

    bool start_object(std::size_t) override { return start(Container::object); }
    bool start_array(std::size_t) override { return start(Container::array); }
    bool end_object() override { return end(); }
    bool end_array() override {
        // The depth has not dropped yet, so 1 means that the outer array is closing. ["a", null]
        // ends with `index_` at 2 and fails; a fourth value has already failed in `next_field`.
        if (depth_ == 1 && top_ == Container::array && index_ != 3) {
            return fail();
        }
        return end();
    }

    bool key(string_t& value) override {
        // Only keys of the outer object count. Unknown ones are recorded too, so {"x":1,"x":2}
        // fails, while a repeat inside a skipped value passes.
        if (depth_ == 1) {
            if (!keys_.insert(value).second) {
                return fail();
            }
            field_ = field_of(value);
        }
        return true;
    }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) override {
        return fail();
    }

private:
    enum class Kind { null, string, number, other };
    enum class Container { none, object, array };
    enum class Field { none, install_dir, lang, hd_rate_mb };

    static Field field_of(std::string_view key) {
        if (key == "install_dir") {
            return Field::install_dir;
        }
        if (key == "lang") {
            return Field::lang;
        }
        if (key == "hd_rate_mb") {
            return Field::hd_rate_mb;
        }
        return Field::none;
    }

    bool fail() {
        failed = true;
        return false;
    }

    // The field that a value at the top level goes to; in the array form, by position.
    Field next_field() {
        if (top_ == Container::array) {
            // Each call consumes a position, so `scalar` and `start` must call this exactly once
            // per top-level value.
            ++index_;
            switch (index_) {
            case 1:
                return Field::install_dir;
            case 2:
                return Field::lang;
            case 3:
                return Field::hd_rate_mb;
            default:
                // A fourth value has no field. `Field::none` alone would read as an unknown key to
                // be skipped, so callers also check `failed`.
                failed = true;
                return Field::none;
            }
        }
        return field_;
    }

    bool start(Container container) {
        if (depth_ == 0) {
            top_ = container;
        } else if (depth_ == 1) {
            // An unknown key's object or array is entered and skipped by depth. A known field
            // takes no container, and since every array position is a known field, a nested
            // container in the array form fails.
            Field const field = next_field();
            if (failed || field != Field::none) {
                return fail();
            }
        }
        ++depth_;
        return true;
    }

    bool end() {
        --depth_;
        return true;
    }

    bool scalar(Kind kind, std::string_view text, double number) {
        if (depth_ == 0) {
            return fail(); // the document must be an object or an array
        }
        if (depth_ > 1) {
            return true; // inside a skipped value
        }
        Field const field = next_field();
        if (failed) {
            return false;
        }
        switch (field) {
        case Field::none:
            return true;
        case Field::install_dir:
        case Field::lang: {
            if (kind != Kind::null && kind != Kind::string) {
                return fail();
            }
            auto& target = field == Field::install_dir ? settings.install_dir : settings.lang;
            if (kind == Kind::string) {
                target = std::string(text);
            }
            return true;
        }
        case Field::hd_rate_mb:
            if (kind != Kind::null && kind != Kind::number) {
                return fail();
            }
            if (kind == Kind::number) {
                settings.hd_rate_mb = number;
            }
            return true;
        }
        return fail();
    }

    // Open containers: 0 before the document starts, 1 among the top-level values, more inside a
    // skipped value.
    int depth_ = 0;
    Container top_ = Container::none;
    Field field_ = Field::none;
    int index_ = 0;
    std::set<std::string, std::less<>> keys_;
};

std::string json_string_or_null(std::optional<std::string> const& value) {
    if (!value) {
        return "null";
    }
    // The replace handler puts U+FFFD for ill-formed UTF-8, where the default would throw; a path
    // with such bytes therefore reads back changed.
    return nlohmann::json(*value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes one 16-bit unit, low byte first: 0x20AC becomes AC 20. A code point above 0xFFFF must be
// split by the caller.
void append_utf16le(std::string& out, std::uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFFu));
    out.push_back(static_cast<char>((unit >> 8) & 0xFFu));
}

} // namespace

Settings parse_settings(std::string_view bytes) {
    // The JSON reader skips a UTF-8 byte-order mark on its own; here it makes the file malformed.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        return {};
    }
    SettingsReader reader;
    bool const parsed =
        nlohmann::json::sax_parse(bytes, &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
    // One bad field discards all of them: {"lang":"de","hd_rate_mb":"x"} gives no language either.
    if (!parsed || reader.failed) {
        return {};
    }
    return reader.settings;
}

Settings load_settings_file(std::filesystem::path const& path) {
    auto const bytes = read_whole_file(path);
    if (!bytes) {
        return {};
    }
    return parse_settings(
        std::string_view(reinterpret_cast<char const*>(bytes->data()), bytes->size()));
}

std::string save_settings(Settings const& settings) {
    std::string rate = "null";
    // JSON has no form for NaN or infinity, so they are saved as null and read back as absent.
    if (settings.hd_rate_mb && std::isfinite(*settings.hd_rate_mb)) {
        rate = json_number_text(*settings.hd_rate_mb);
    }
    return "{\n  \"install_dir\": " + json_string_or_null(settings.install_dir) +
           ",\n  \"lang\": " + json_string_or_null(settings.lang) + ",\n  \"hd_rate_mb\": " + rate +
           "\n}";
}

std::filesystem::path settings_path_in(std::optional<std::filesystem::path> const& config_dir) {
    if (config_dir && !config_dir->empty()) {
        return *config_dir / "settings.json";
    }
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        temporary = "/tmp";
    }
    return temporary / "settings.json";
}

std::expected<void, IoError> change_settings_file(std::filesystem::path const& path,
                                                  std::function<void(Settings&)> const& change) {
    // Threads of this program wait here; a second program waits on the lock file's flock.
    static std::mutex settings_mutex;
    // Held through the read, the change and the write. The mutex is not recursive, so `change`
    // must not call this function again.
    std::lock_guard const lock(settings_mutex);
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    // The lock sits on its own file because the atomic write replaces settings.json: a lock on the
    // replaced file would not hold back a program that opens the new one.
    std::filesystem::path lock_path = path;
    lock_path.replace_filename("settings.lock");
    // O_CLOEXEC keeps the descriptor out of programs executed meanwhile, which could otherwise
    // hold the lock on after it closes here.
    FileDescriptor lock_file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (lock_file.valid()) {
        // Without the file (a folder that cannot be written) the write below fails anyway.
        while (::flock(lock_file.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // Read only after the locking above, or a change finished by another thread or program in
    // between would be lost. Keys other than the three known ones are not carried over to the new
    // file.
    Settings settings = load_settings_file(path);
    change(settings);
    // Written on the main thread too (the page's language): the file's own flush keeps it whole,
    // and a rename a power cut takes back leaves the previous settings.
    return write_atomic(path, save_settings(settings), TemporaryName::Unique, FolderFlush::No);
    // The flock ends when `lock_file` closes.
}

std::filesystem::path resolve_install_dir_from(InstallDirSources const& sources) {
    if (auto const from_environment = env_text("ZO_INSTALL_DIR")) {
        return std::filesystem::path(*from_environment);
    }
    if (auto const chosen = load_settings_file(sources.settings_path).install_dir) {
        return std::filesystem::path(*chosen);
    }
    if (sources.data_home && !sources.data_home->empty()) {
        return *sources.data_home / product_name;
    }
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        temporary = "/tmp";
    }
    return temporary / product_name;
}

std::string display_text(std::filesystem::path const& path) {
    return utf8_lossy(path.native());
}

std::string install_dir_txt_bytes(std::filesystem::path const& install_dir) {
    // Well-formed UTF-8 is what the loop below relies on: it checks neither lead nor continuation
    // bytes nor the remaining length.
    std::string const text = display_text(install_dir);
    std::string out = "\xFF\xFE";
    std::size_t position = 0;
    while (position < text.size()) {
        auto const lead = static_cast<unsigned char>(text[position]);
        std::uint32_t code = 0;
        std::size_t length = 1;
        if (lead < 0x80) {
            code = lead;
        } else if (lead < 0xE0) {
            code = lead & 0x1Fu;
            length = 2;
        } else if (lead < 0xF0) {
            code = lead & 0x0Fu;
            length = 3;
        } else {
            code = lead & 0x07u;
            length = 4;
        }
        // Adds six bits per continuation byte: C3 A9 starts as 3 and becomes 0xE9, written as E9
        // 00.
        for (std::size_t index = 1; index < length; ++index) {
            code = (code << 6) | (static_cast<unsigned char>(text[position + index]) & 0x3Fu);
        }
        position += length;
        if (code >= 0x10000) {
            // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper bits
            // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            code -= 0x10000;
            append_utf16le(out, 0xD800u + (code >> 10));
            append_utf16le(out, 0xDC00u + (code & 0x3FFu));
        } else {
            append_utf16le(out, code);
        }
    }
    return out;
}

std::filesystem::path settings_path(shell::App const& app) {
    return settings_path_in(app.folders().config);
}

Settings load_settings(shell::App const& app) {
    return load_settings_file(settings_path(app));
}

std::expected<void, IoError> change_settings(shell::App const& app,
                                             std::function<void(Settings&)> const& change) {
    return change_settings_file(settings_path(app), change);
}

std::filesystem::path resolve_install_dir(shell::App const& app) {
    InstallDirSources sources;
    sources.settings_path = settings_path(app);
    if (!app.folders().data_home.empty()) {
        sources.data_home = app.folders().data_home;
    }
    return resolve_install_dir_from(sources);
}

namespace {

// Orders the records of install_dir.txt (the start-up record and each folder move) and serialises
// their writes, which would otherwise share one temporary file.
struct InstallDirRecords {
    // Held during the file write as well, not just for the counters.
    std::mutex mutex;
    std::uint64_t made = 0;    // under mutex
    std::uint64_t written = 0; // under mutex
};

InstallDirRecords& install_dir_records() {
    static InstallDirRecords records;
    return records;
}

} // namespace

InstallDirRecord install_dir_record(shell::App const& app,
                                    std::filesystem::path const& install_dir) {
    auto& records = install_dir_records();
    std::lock_guard guard(records.mutex);
    // The mutex covers the increment, so numbers follow the order of making. Path and bytes are
    // fixed here, so writing the record needs no application handle.
    return InstallDirRecord{settings_path(app).replace_filename("install_dir.txt"),
                            install_dir_txt_bytes(install_dir), ++records.made};
}

void write_install_dir_record(InstallDirRecord const& record) {
    auto& records = install_dir_records();
    std::lock_guard guard(records.mutex);
    // With records 1 and 2 made and 2 written first, `written` is 2 and record 1 is dropped.
    if (record.order < records.written) {
        return; // a later record is already on the disk
    }
    // Only outside readers use this file; the program never reads it back. A start in the same
    // folder as the last one writes nothing.
    (void)write_atomic_if_changed(record.target, record.bytes);
    // Advances even when the write failed, so an older record still gives way to this one.
    records.written = record.order;
}

void write_install_dir_txt(shell::App const& app, std::filesystem::path const& install_dir) {
    write_install_dir_record(install_dir_record(app, install_dir));
}

} // namespace zarvo

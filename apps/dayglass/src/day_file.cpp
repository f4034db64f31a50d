/*
 * Writes a day as JSON in one fixed layout and reads day files back, giving none for any file it
 * rejects. parse_day_file first tries CanonicalReader, a byte-exact matcher of the writer's own
 * layout. Failing that, it falls back to DayReader, an event handler fed by
 * kelvra::read_json_events. DayReader accepts a root object with apps and hours, or the array form
 * [apps, hours]; each app is either an object with name and secs or a [name, secs] pair.
 * read_day_file_checked opens the file, limits its size and reports a problem text for every
 * failure except a missing file.
 */
#include "dayglass/day_file.hpp"

#include "kelvra/files.hpp"
#include "kelvra/json_text.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dayglass {

namespace {
// A real day file holds a few kilobytes; anything this large is not one and is not read into memory.
constexpr off_t kMaxDayFileBytes = 64 * 1024 * 1024;
}  // namespace

std::string format_day_file(const Day& day) {
    std::string out;
    // The reservation estimates 80 bytes per app plus 128 for the fixed text; it only sizes the
    // buffer.
    out.reserve(128 + day.apps.size() * 80);
    out.append("{\n  \"apps\": {");
    // An empty map is closed on the apps line itself, the form CanonicalReader's take("},\n")
    // expects right after the opening.
    if (day.apps.empty()) {
        out.append("},\n");
    } else {
        out.push_back('\n');
        std::size_t i = 0;
        for (const auto& [key, app] : day.apps) {
            out.append("    ");
            append_json_string(out, key);
            out.append(": {\n      \"name\": ");
            append_json_string(out, app.name);
            out.append(",\n      \"secs\": ");
            out.append(std::to_string(app.secs));
            // ++i counts the apps written so the last one gets no trailing comma; with two apps,
            // the first closes with "},\n" and the second with "}\n".
            out.append(++i < day.apps.size() ? "\n    },\n" : "\n    }\n");
        }
        out.append("  },\n");
    }
    out.append("  \"hours\": [\n");
    // Each hour goes on its own line and only the last has no comma, the exact layout
    // CanonicalReader checks.
    for (std::size_t h = 0; h < day.hours.size(); ++h) {
        out.append("    ");
        out.append(std::to_string(day.hours[h]));
        out.append(h + 1 < day.hours.size() ? ",\n" : "\n");
    }
    out.append("  ]\n}");
    return out;
}

namespace {

using json = nlohmann::json;

// Event-driven reader: accepts exactly the day-file shapes and refuses everything else (duplicate members, signs,
// fractions, exponents, wrong counts), so a bad file is recognised without building a document tree.
class DayReader final : public nlohmann::json_sax<json> {
public:
    // Filled in as events arrive; it holds a complete day only when the parse as a whole
    // succeeded.
    Day result;

    // No rule asks for nulls, booleans, signed integers or floats, so they pass only inside
    // skipped members; a negative secs value arrives as a signed integer and fails.
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return false; }

    bool number_unsigned(number_unsigned_t value) override {
        // Want::Secs serves both an hour slot and an app's seconds, and the top frame tells them
        // apart; next_array_element asks for Secs in Hours only while index is below 24.
        if (want_ == Want::Secs) {
            Level& top = stack_.back();
            if (top.frame == Frame::Hours) {
                result.hours[static_cast<std::size_t>(top.index)] = value;
            } else {
                current_.secs = value;
            }
            return element_done();
        }
        return scalar();
    }

    bool string(string_t& value) override {
        // Only a string can be a name; a number in the name position reaches scalar() while Name
        // is wanted, and fails.
        if (want_ == Want::Name) {
            current_.name = std::move(value);
            return element_done();
        }
        return scalar();
    }

    bool start_object(std::size_t) override {
        switch (want_) {
            case Want::Root: return push(Frame::Top);
            case Want::Apps: return push(Frame::Apps);
            // current_ is reset for each app so fields of the previous app never carry over.
            case Want::AppTime:
                current_ = AppTime{};
                return push(Frame::AppObject);
            // A value under an unknown key is skipped whatever its shape, through Skip frames
            // whose elements may be anything.
            case Want::Any: return push(Frame::Skip);
            default: return false;
        }
    }

    bool start_array(std::size_t) override {
        switch (want_) {
            // The root may also be the array [apps, hours]; next_array_element then asks for Apps
            // as its first element.
            case Want::Root: return push(Frame::TopArray) && next_array_element();
            case Want::Hours: return push(Frame::Hours) && next_array_element();
            case Want::AppTime:
                current_ = AppTime{};
                return push(Frame::AppArray) && next_array_element();
            case Want::Any: return push(Frame::Skip) && next_array_element();
            default: return false;
        }
    }

    bool key(string_t& name) override {
        Level& top = stack_.back();
        switch (top.frame) {
            case Frame::Top:
                // A second apps or hours key fails through first_time, as does a second name or
                // secs inside one app object.
                if (name == "apps") return first_time(top.seen_a, Want::Apps);
                if (name == "hours") return first_time(top.seen_b, Want::Hours);
                want_ = Want::Any;
                return true;
            case Frame::Apps:
                // Any key names an app, and its value may be an object or a [name, secs] array; a
                // repeated app key replaces the earlier app once its value ends.
                app_key_ = std::move(name);
                want_ = Want::AppTime;
                return true;
            case Frame::AppObject:
                if (name == "name") return first_time(top.seen_a, Want::Name);
                if (name == "secs") return first_time(top.seen_b, Want::Secs);
                want_ = Want::Any;
                return true;
            default:
                want_ = Want::Any;
                return true;
        }
    }

    bool end_object() override {
        const Level top = stack_.back();
        if (top.frame == Frame::AppObject) {
            // An app object lacking name or secs rejects the whole file.
            if (!top.seen_a || !top.seen_b) return false;
            result.apps.insert_or_assign(app_key_, std::move(current_));
        }
        stack_.pop_back();
        // Closing the root empties the stack and ends the parse; any other closed object counts as
        // one finished value of its parent.
        return stack_.empty() || element_done();
    }

    bool end_array() override {
        const Level top = stack_.back();
        // The hours array must hold exactly 24 numbers; a 25th fails earlier, because once index
        // reaches 24 the next element is wanted as Nothing.
        if (top.frame == Frame::Hours && top.index != 24) return false;
        if (top.frame == Frame::AppArray) {
            // An app array must be exactly [name, secs]; a third element is already refused,
            // because it is wanted as Nothing.
            if (top.index != 2) return false;
            result.apps.insert_or_assign(app_key_, std::move(current_));
        }
        stack_.pop_back();
        return stack_.empty() || element_done();
    }

    // Any syntax error fails the whole read.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // What the next value must be: Nothing refuses every value, and Any accepts one of any shape.
    enum class Want { Root, Apps, Hours, AppTime, Name, Secs, Any, Nothing };
    enum class Frame { Top, TopArray, Apps, AppObject, AppArray, Hours, Skip };

    // One open object or array. In an object, seen_a and seen_b mark the first and second known
    // key: apps and hours in the root, name and secs in an app.
    struct Level {
        Frame frame;
        int index = 0;  // arrays: elements seen so far
        bool seen_a = false;
        bool seen_b = false;
    };

    // A new container starts by wanting Any; arrays narrow that in next_array_element, and objects
    // narrow it by their keys.
    bool push(Frame frame) {
        stack_.push_back(Level{frame});
        want_ = Want::Any;
        return true;
    }

    // Refuses a key already met in the same object; otherwise records it and sets what its value
    // must be.
    bool first_time(bool& seen, Want next) {
        if (seen) return false;
        seen = true;
        want_ = next;
        return true;
    }

    // A scalar that no rule asked for: fine only inside a skipped member.
    bool scalar() {
        if (want_ != Want::Any) return false;
        return element_done();
    }

    // A value has ended; in arrays count it and say what the next element must be.
    bool element_done() {
        if (stack_.empty()) return false;  // a scalar at the top level
        Level& top = stack_.back();
        switch (top.frame) {
            case Frame::TopArray:
            case Frame::AppArray:
            case Frame::Hours:
            case Frame::Skip:
                ++top.index;
                return next_array_element();
            default:
                want_ = Want::Nothing;  // objects: the next key decides
                return true;
        }
    }

    bool next_array_element() {
        const Level& top = stack_.back();
        switch (top.frame) {
            case Frame::TopArray:
                // Element 0 of the root array is apps and element 1 is hours; after two elements
                // index is 2, so Nothing is wanted and a third element fails.
                want_ = top.index == 0 ? Want::Apps : top.index == 1 ? Want::Hours : Want::Nothing;
                return true;
            case Frame::AppArray:
                want_ = top.index == 0 ? Want::Name : top.index == 1 ? Want::Secs : Want::Nothing;
                return true;
            case Frame::Hours:
                want_ = top.index < 24 ? Want::Secs : Want::Nothing;
                return true;
            default:
                want_ = Want::Any;
                return true;
        }
    }

    std::vector<Level> stack_;
    Want want_ = Want::Root;
    std::string app_key_;
    AppTime current_;
};

// Reads a file exactly as format_day_file writes it, byte for byte, when its texts are plain ASCII without
// escapes and its keys ascend: the files this program wrote, read about ten times faster than by the general
// reader. Gives none for anything else, which the general reader then judges; what both accept, both read
// alike.
class CanonicalReader {
public:
    explicit CanonicalReader(std::string_view text) : text_(text) {}

    std::optional<Day> read() {
        Day day;
        // take compares exact bytes, so any change in whitespace or layout sends the file on to
        // DayReader.
        if (!take("{\n  \"apps\": {")) return std::nullopt;
        if (!take("},\n")) {
            if (!take("\n")) return std::nullopt;
            for (;;) {
                std::string key;
                AppTime app;
                if (!take("    ") || !plain_string(key) || !take(": {\n      \"name\": ") || !plain_string(app.name) ||
                    !take(",\n      \"secs\": ") || !number(app.secs)) {
                    return std::nullopt;
                }
                // Keys must strictly ascend; a repeated or out-of-order key gives none, leaving
                // the general reader to judge the file.
                if (!day.apps.empty() && !(day.apps.rbegin()->first < key)) return std::nullopt;
                // Each key is greater than every key before it, so end() is the right hint.
                day.apps.emplace_hint(day.apps.end(), std::move(key), std::move(app));
                if (take("\n    },\n")) continue;
                if (take("\n    }\n  },\n")) break;
                return std::nullopt;
            }
        }
        if (!take("  \"hours\": [\n")) return std::nullopt;
        for (std::size_t h = 0; h < day.hours.size(); ++h) {
            if (!take("    ") || !number(day.hours[h]) || !take(h + 1 < day.hours.size() ? ",\n" : "\n"))
                return std::nullopt;
        }
        // Any bytes after the closing brace also give none.
        if (!take("  ]\n}") || at_ != text_.size()) return std::nullopt;
        return day;
    }

private:
    bool take(std::string_view expected) {
        // at_ never passes the end of text_, and substr clamps the length, so a short remainder
        // simply compares unequal.
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

    // A string of printable ASCII without quotation marks or backslashes.
    bool plain_string(std::string& out) {
        if (at_ >= text_.size() || text_[at_] != '"') return false;
        const std::size_t start = ++at_;
        while (at_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                out.assign(text_.substr(start, at_ - start));
                ++at_;
                return true;
            }
            // Anything that needs escaping or lies beyond ASCII gives none, so texts the general
            // reader would decode differently are never taken raw.
            if (c < 0x20 || c >= 0x7F || c == '\\') return false;
            ++at_;
        }
        return false;
    }

    // A decimal number as std::to_string writes one (no sign, no leading zero), within 64 bits.
    bool number(std::uint64_t& out) {
        const std::size_t start = at_;
        std::uint64_t value = 0;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text_[at_] - '0');
            // Checked before multiplying. With value 1844674407370955161, digit 5 still fits and
            // gives the 64-bit maximum, but digit 6 exceeds (max - 6) / 10 = 1844674407370955160
            // and is refused.
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
            ++at_;
        }
        // No digits at all, or a leading zero on more than one digit such as "007", gives none; a
        // lone "0" is accepted.
        if (at_ == start || (text_[start] == '0' && at_ - start > 1)) return false;
        out = value;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<Day> parse_day_file(std::string_view bytes) {
    const std::string_view text = kelvra::strip_bom(bytes);
    // Files this program wrote pass here; any other layout, even valid JSON, falls through to
    // DayReader.
    if (std::optional<Day> day = CanonicalReader(text).read()) return day;
    DayReader reader;
    if (!kelvra::read_json_events(text, reader)) return std::nullopt;
    return std::move(reader.result);
}

DayFileRead read_day_file_checked(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a missing folder on its path, returns the default-constructed result
        // instead of an error text, unlike every other open failure.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return DayFileRead{Day{}, kelvra::os_error_text(errno)};
    }
    std::string bytes;
    struct stat st {};
    // Only a regular file of at most kMaxDayFileBytes is read, and the check is made on the open
    // descriptor, so the file checked is the file read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxDayFileBytes;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t have = 0;
        while (have < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
            // An interrupted read is retried; an error or end of file ends the loop with whatever
            // was read so far.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
        }
        // A file that shrank while being read is taken as it was read; one that grew is read only up to
        // its size at open, which the parser then refuses unless it was complete.
        bytes.resize(have);
    }
    ::close(fd);
    if (!ok) return DayFileRead{Day{}, std::string("not a day file that can be read")};
    std::optional<Day> day = parse_day_file(bytes);
    if (!day) return DayFileRead{Day{}, std::string("not a valid day file")};
    return DayFileRead{std::move(*day), std::nullopt};
}

// Drops the problem text, so any file that cannot be read or parsed comes back as an empty Day.
Day read_day_file(const std::filesystem::path& path) { return read_day_file_checked(path).day; }

}  // namespace dayglass

#include "json_reader.hpp"

#include "kelvra/json_text.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kelvra::detail {

namespace {

using json = nlohmann::json;

// Drops the "[json.exception.parse_error.101] " tag from the reader's messages.
std::string reader_message(const char* what) {
    std::string text = what;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string::npos) text.erase(0, close + 2);
    }
    return text;
}

// Builds the document from SAX events, like the library's own DOM builder, plus a depth limit and the
// duplicate-key rule.
class DomBuilder {
public:
    explicit DomBuilder(DuplicateKeys duplicates) : duplicates_(duplicates) {}

    bool null() { return add(json(nullptr)); }
    bool boolean(bool v) { return add(json(v)); }
    bool number_integer(json::number_integer_t v) { return add(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
    bool number_float(json::number_float_t v, const std::string& /*text*/) { return add(json(v)); }
    bool string(json::string_t& v) { return add(json(std::move(v))); }
    bool binary(json::binary_t& /*v*/) {
        error_ = "binary values are not JSON";
        return false;
    }

    bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        auto& members = stack_.back()->get_ref<json::object_t&>();
        if (duplicates_ == DuplicateKeys::Refuse && members.find(k) != members.end()) {
            error_ = "duplicate key \"" + k + "\"";
            return false;
        }
        member_ = &members[k];
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& ex) {
        error_ = reader_message(ex.what());
        return false;
    }

    json take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    // Places a value where the parser is: the root, the end of the open array, or the member just keyed.
    json* place(json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        json& container = *stack_.back();
        if (container.is_array()) {
            auto& items = container.get_ref<json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    bool add(json value) {
        place(std::move(value));
        return true;
    }

    bool open(json::value_t type) {
        if (stack_.size() >= kMaxJsonDepth) {
            error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
            return false;
        }
        stack_.push_back(place(json(type)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    DuplicateKeys duplicates_;
    json root_;
    std::vector<json*> stack_;
    json* member_ = nullptr;
    std::string error_;
};

}  // namespace

base::Result<nlohmann::json> parse_json_text(std::string_view text, DuplicateKeys duplicates) {
    if (base::Status allowed = check_json_text(text); !allowed) return base::Error{allowed.error()};
    DomBuilder builder(duplicates);
    if (!read_json_events(text, builder)) {
        return base::Error{builder.error().empty() ? std::string("invalid JSON") : builder.error()};
    }
    return builder.take();
}

}  // namespace kelvra::detail

namespace kelvra {

base::Status check_json_text(std::string_view text) {
    // The library's reader skips a byte-order mark of its own and stops at a NUL byte as if the text ended
    // there; neither belongs in a JSON text, so both are refused here.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return base::Error{"parse error at line 1, column 1: syntax error while parsing value - unexpected "
                           "byte-order mark"};
    }
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return base::Error{"parse error at byte " + std::to_string(nul + 1) + ": unexpected NUL byte"};
    }
    return {};
}

}  // namespace kelvra

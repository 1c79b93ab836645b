#include "config/store.hpp"

#include "tools/files/path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "config/watcher.hpp"
#include "error.hpp"
#include "log.hpp"
#include "tools/files/io.hpp"
#include "tools/files/mod.hpp"
#include "tools/text.hpp"

namespace zerun_server::config::store {

namespace {

constexpr std::string_view TARGET = "zerun_server::config::store";
constexpr std::string_view WATCHER_TARGET = "zerun_server::config::watcher";

// ---- Scalar resolution -------------------------------------------------------------------
//
// yaml-cpp hands every scalar over as text and converts leniently (yes/on are booleans to it).
// Plain scalars are resolved here by the YAML core schema instead, so the file means the same to
// this program as to any other YAML 1.2 reader; quoted scalars are always strings.

enum class Kind { null, boolean, integer, floating, string, sequence, map };

bool all_of(std::string_view s, bool (*pred)(char))
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!pred(c))
            return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool core_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }
bool core_true(std::string_view s) { return s == "true" || s == "True" || s == "TRUE"; }
bool core_false(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

bool core_int(std::string_view s)
{
    if (s.size() > 2 && s[0] == '0' && s[1] == 'o')
        return all_of(s.substr(2), is_octal);
    if (s.size() > 2 && s[0] == '0' && s[1] == 'x')
        return all_of(s.substr(2), is_hex);
    if (!s.empty() && (s[0] == '-' || s[0] == '+'))
        s.remove_prefix(1);
    return all_of(s, is_digit);
}

bool core_float(std::string_view s)
{
    if (s == ".nan" || s == ".NaN" || s == ".NAN")
        return true;
    if (!s.empty() && (s[0] == '-' || s[0] == '+'))
        s.remove_prefix(1);
    if (s == ".inf" || s == ".Inf" || s == ".INF")
        return true;
    // [0-9]+(\.[0-9]*)? | \.[0-9]+ , then an optional exponent
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++int_digits;
    bool dot = false;
    if (i < s.size() && s[i] == '.') {
        dot = true;
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++frac_digits;
    }
    if (int_digits == 0 && (!dot || frac_digits == 0))
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+'))
            ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++exp_digits;
        if (exp_digits == 0)
            return false;
    }
    return i == s.size();
}

Kind resolve_text(std::string_view s)
{
    if (core_null(s))
        return Kind::null;
    if (core_true(s) || core_false(s))
        return Kind::boolean;
    if (core_int(s))
        return Kind::integer;
    if (core_float(s))
        return Kind::floating;
    return Kind::string;
}

const std::string TAG_PREFIX = "tag:yaml.org,2002:";

Kind kind_of(const YAML::Node& node)
{
    switch (node.Type()) {
    case YAML::NodeType::Sequence:
        return Kind::sequence;
    case YAML::NodeType::Map:
        return Kind::map;
    case YAML::NodeType::Scalar:
        break;
    default:
        return Kind::null;
    }
    const std::string& tag = node.Tag();
    if (tag.empty() || tag == "?" || tag == TAG_PREFIX + "bool" || tag == TAG_PREFIX + "int" || tag == TAG_PREFIX + "float" ||
        tag == TAG_PREFIX + "null")
        return resolve_text(node.Scalar());
    // "!" (a quoted scalar), !!str and any tag of the file's own: text.
    return Kind::string;
}

std::string position(const YAML::Node& node, const YAML::Mark& fallback)
{
    YAML::Mark m = node.Mark();
    if (m.line < 0 || m.column < 0)
        m = fallback;
    if (m.line < 0 || m.column < 0)
        return "";
    return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

std::string unexpected(const YAML::Node& node)
{
    switch (kind_of(node)) {
    case Kind::null:
        return "unit value";
    case Kind::boolean:
        return fmt::format("boolean `{}`", core_true(node.Scalar()) ? "true" : "false");
    case Kind::integer:
        return fmt::format("integer `{}`", node.Scalar());
    case Kind::floating:
        return fmt::format("floating point `{}`", node.Scalar());
    case Kind::string:
        return fmt::format("string {}", tools::text::quote(node.Scalar()));
    case Kind::sequence:
        return "sequence";
    case Kind::map:
        return "map";
    }
    return "value";
}

[[noreturn]] void type_error(std::string_view field, const YAML::Node& node, std::string_view expected,
                             const YAML::Mark& fallback)
{
    std::string where = field.empty() ? std::string() : fmt::format("{}: ", field);
    throw Error(fmt::format("{}invalid type: {}, expected {}{}", where, unexpected(node), expected,
                            position(node, fallback)));
}

// A YAML integer of the core schema as an unsigned 64-bit count; nothing when it is negative or
// does not fit.
std::optional<std::uint64_t> to_u64(std::string_view s)
{
    int base = 10;
    bool negative = false;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
        base = s[1] == 'o' ? 8 : 16;
        s.remove_prefix(2);
    } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

const std::string UNTAGGED = "data did not match any variant of untagged enum Raw";

TrimLogEntry parse_trim_entry(const YAML::Node& node, std::size_t index, const YAML::Mark& fallback)
{
    const Kind kind = kind_of(node);
    if (kind == Kind::sequence && node.size() == 2 && kind_of(node[0]) == Kind::string &&
        kind_of(node[1]) == Kind::integer) {
        if (auto lines = to_u64(node[1].Scalar()))
            return TrimLogEntry{node[0].Scalar(), *lines};
    }
    if (kind == Kind::string)
        return TrimLogEntry{node.Scalar(), TRIM_DEFAULT_LINES};
    throw Error(fmt::format("trim_logs[{}]: {}{}", index, UNTAGGED, position(node, fallback)));
}

std::optional<bool> parse_optional_bool(std::string_view field, const YAML::Node& node, const YAML::Mark& at)
{
    switch (kind_of(node)) {
    case Kind::null:
        return std::nullopt;
    case Kind::boolean:
        return core_true(node.Scalar());
    default:
        type_error(field, node, "a boolean", at);
    }
}

std::optional<std::string> parse_optional_text(std::string_view field, const YAML::Node& node,
                                               const YAML::Mark& at)
{
    if (node.IsNull())
        return std::nullopt;
    if (node.IsScalar())
        return node.Scalar();
    type_error(field, node, "a string", at);
}

// Counts documents without building them.
struct DocumentCounter final : YAML::EventHandler {
    int documents = 0;
    void OnDocumentStart(const YAML::Mark&) override { ++documents; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

// The file's one document (none for an empty file). yaml-cpp's LoadAll can loop for ever on some
// malformed input, so the documents are counted with at most two steps of the parser instead.
std::vector<YAML::Node> load_documents(std::string_view text)
{
    const std::string owned(text);
    std::istringstream in(owned);
    YAML::Parser parser(in);
    DocumentCounter counter;
    if (!parser.HandleNextDocument(counter))
        return {};
    if (parser.HandleNextDocument(counter))
        throw Error("deserializing from YAML containing more than one document is not supported");
    return {YAML::Load(owned)};
}

// The text a mapping key is compared by; non-scalar keys have none.
std::optional<std::string> key_text(const YAML::Node& key)
{
    if (key.IsScalar())
        return key.Scalar();
    if (key.IsNull())
        return std::string("~");
    return std::nullopt;
}

// ---- Writing -----------------------------------------------------------------------------

// Aliases make a small file a large tree when it is walked; a configuration has nowhere near this
// many values, so a walk that exceeds it stops instead of expanding without end.
constexpr std::size_t MAX_WALKED_NODES = 100000;
// An alias inside its own anchor (`a: &x [*x]`) makes the tree a cycle: without a bound on the
// depth a walk would recurse until the stack is gone. A configuration nests a few levels.
constexpr std::size_t MAX_WALK_DEPTH = 64;

struct WalkBudget {
    std::size_t left = MAX_WALKED_NODES;
    std::size_t depth = 0;
    void take()
    {
        if (left == 0)
            throw Error(fmt::format("more than {} values once aliases are expanded", MAX_WALKED_NODES));
        --left;
    }
};

// One level deeper for as long as it lives.
struct Descend {
    WalkBudget& budget;
    explicit Descend(WalkBudget& b) : budget(b)
    {
        b.take();
        if (++b.depth > MAX_WALK_DEPTH) {
            --b.depth;
            throw Error(fmt::format("values nested deeper than {} levels (an alias inside its own anchor?)",
                                    MAX_WALK_DEPTH));
        }
    }
    ~Descend() { --budget.depth; }
    Descend(const Descend&) = delete;
    Descend& operator=(const Descend&) = delete;
};

// Every mapping at any depth: a key given twice is refused, as the reader refuses it.
void check_duplicates(const YAML::Node& node, WalkBudget& budget)
{
    Descend level(budget);
    if (node.IsSequence()) {
        for (const auto& item : node)
            check_duplicates(item, budget);
    } else if (node.IsMap()) {
        std::set<std::string> seen;
        for (const auto& kv : node) {
            if (auto k = key_text(kv.first); k && !seen.insert(*k).second)
                throw Error(fmt::format("duplicate entry with key {}{}", tools::text::quote(*k),
                                        position(kv.first, kv.first.Mark())));
            check_duplicates(kv.second, budget);
        }
    }
}

// Whether yaml-cpp may write the text without quotes and it reads back unchanged: control
// characters (a carriage return at the end, say) would be lost or rejected by the reader. A plain
// scalar that is not a string never holds one, so quoting such a text keeps its type.
bool plain_safe(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return tools::text::is_valid_utf8(s);
}

// Emits the value in block style with each scalar in a form that reads back as the same type: a
// scalar that was quoted stays quoted, a plain one stays plain, a tagged one keeps its tag.
void emit(YAML::Emitter& out, const YAML::Node& node, WalkBudget& budget)
{
    Descend level(budget);
    switch (node.Type()) {
    case YAML::NodeType::Scalar: {
        // A node built here has no tag; it is plain like one read without quotes.
        const std::string tag = node.Tag().empty() ? std::string("?") : node.Tag();
        if (tag == "?" && kind_of(node) == Kind::null)
            out << YAML::Null;
        else if (tag == "?" && plain_safe(node.Scalar()))
            out << node.Scalar();
        else if (tag == "?" || tag == "!" || tag == TAG_PREFIX + "str")
            out << YAML::DoubleQuoted << node.Scalar();
        else
            out << YAML::VerbatimTag(tag) << node.Scalar();
        break;
    }
    case YAML::NodeType::Sequence:
        if (node.size() == 0) {
            out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
            break;
        }
        out << YAML::BeginSeq;
        for (const auto& item : node)
            emit(out, item, budget);
        out << YAML::EndSeq;
        break;
    case YAML::NodeType::Map:
        if (node.size() == 0) {
            out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
            break;
        }
        out << YAML::BeginMap;
        for (const auto& kv : node) {
            out << YAML::Key;
            emit(out, kv.first, budget);
            out << YAML::Value;
            emit(out, kv.second, budget);
        }
        out << YAML::EndMap;
        break;
    default:
        out << YAML::Null;
        break;
    }
}

YAML::Node default_document()
{
    YAML::Node doc(YAML::NodeType::Map);
    doc["log_level"] = "info";
    YAML::Node time("03:00");
    time.SetTag("!"); // a text, whatever reader meets it (YAML 1.1 reads plain 03:00 as 180)
    doc["update_time"] = time;
    doc["trim_logs"] = YAML::Node(YAML::NodeType::Sequence);
    doc["geoip_enabled"] = false;
    doc["blocklist_enabled"] = true;
    return doc;
}

} // namespace

// ---- Reading -----------------------------------------------------------------------------

std::string config_path()
{
    return std::string(CONFIG_PATH);
}

namespace {
AppConfig parse_config_document(std::string_view text);
}

AppConfig parse_config(std::string_view text)
{
    try {
        return parse_config_document(text);
    } catch (const YAML::Exception& e) {
        throw Error(e.what());
    }
}

namespace {

AppConfig parse_config_document(std::string_view text)
{
    AppConfig config;
    std::vector<YAML::Node> docs;
    try {
        docs = load_documents(text);
    } catch (const YAML::Exception& e) {
        throw Error(e.what());
    }
    if (docs.empty() || docs[0].IsNull())
        return config;
    const YAML::Node& top = docs[0];
    if (!top.IsMap())
        type_error("", top, "struct AppConfig", top.Mark());

    std::set<std::string> seen;
    for (const auto& kv : top) {
        auto key = key_text(kv.first);
        if (!key)
            type_error("", kv.first, "field identifier", kv.first.Mark());
        static const std::set<std::string> known = {"update_time", "log_level", "zerun_debug",
                                                    "trim_logs", "geoip_enabled", "blocklist_enabled"};
        if (!known.count(*key))
            continue;
        if (!seen.insert(*key).second)
            throw Error(fmt::format("duplicate field `{}`{}", *key, position(kv.first, kv.first.Mark())));
        const YAML::Node& value = kv.second;
        const YAML::Mark at = kv.first.Mark();
        if (*key == "update_time") {
            config.update_time = parse_optional_text(*key, value, at);
        } else if (*key == "log_level") {
            // An empty value keeps the default, as a missing key does.
            if (auto text = parse_optional_text(*key, value, at))
                config.log_level = *text;
        } else if (*key == "zerun_debug") {
            // A plain boolean: unlike the two optional flags, a null is a value of the wrong kind.
            if (kind_of(value) != Kind::boolean)
                type_error(*key, value, "a boolean", at);
            config.zerun_debug = core_true(value.Scalar());
        } else if (*key == "trim_logs") {
            const Kind kind = kind_of(value);
            if (kind == Kind::null)
                continue;
            if (kind != Kind::sequence)
                type_error(*key, value, "a sequence", at);
            std::size_t index = 0;
            for (const auto& item : value)
                config.trim_logs.push_back(parse_trim_entry(item, index++, at));
        } else if (*key == "geoip_enabled") {
            config.geoip_enabled = parse_optional_bool(*key, value, at);
        } else if (*key == "blocklist_enabled") {
            config.blocklist_enabled = parse_optional_bool(*key, value, at);
        }
    }
    return config;
}

} // namespace

namespace {

// The file's text: a regular file only (a FIFO would block the reader for good) and never more
// than CONFIG_MAX_BYTES.
std::string read_config_text(const std::string& path)
{
    return tools::files::io::read_regular_text_limited(path, CONFIG_MAX_BYTES);
}

// Anything thrown below that is not an Error yet (running out of memory on a tree that is
// still too large, an exception of the YAML library) becomes one, with its text.
template <class F>
auto as_error(F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

} // namespace

AppConfig load_config_file(const std::string& path)
{
    std::string text;
    try {
        text = as_error([&] { return read_config_text(path); });
    } catch (const Error& e) {
        throw e.context(fmt::format("Failed to read config file: {}", path));
    }
    try {
        return as_error([&] { return parse_config(text); });
    } catch (const Error& e) {
        throw e.context("Failed to parse YAML");
    }
}

// ---- The cache ---------------------------------------------------------------------------

ConfigStore::ConfigStore(std::string path) : path_(std::move(path)) {}

ConfigStore::~ConfigStore()
{
    try {
        stop_watcher();
    } catch (...) {
    }
}

void ConfigStore::ensure_watcher()
{
    std::lock_guard lock(watcher_mutex_);
    if (watcher_)
        return;
    watcher_ = std::make_unique<watcher::ConfigWatcher>(path_, [this] { return reload_config(); }, watch_delay_);
}

void ConfigStore::set_watch_delay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(watcher_mutex_);
    watch_delay_ = delay;
}

std::shared_ptr<const AppConfig> ConfigStore::load()
{
    ensure_watcher();
    {
        std::shared_lock lock(cache_mutex_);
        if (cache_)
            return cache_;
    }
    auto fresh = std::make_shared<const AppConfig>(load_config_file(path_));
    std::unique_lock lock(cache_mutex_);
    cache_ = fresh;
    return fresh;
}

bool ConfigStore::reload_config()
{
    std::shared_ptr<const AppConfig> fresh;
    try {
        fresh = std::make_shared<const AppConfig>(load_config_file(path_));
    } catch (const Error& e) {
        ZLOG_WARN(WATCHER_TARGET, "Failed to reload configuration from {}: {}", path_, e);
        return false;
    } catch (const std::exception& e) {
        // Whatever it was, the watcher goes on and the previous configuration stays.
        ZLOG_WARN(WATCHER_TARGET, "Failed to reload configuration from {}: {}", path_, e.what());
        return false;
    }
    {
        std::unique_lock lock(cache_mutex_);
        cache_.swap(fresh);
    }
    // The old snapshot is released here, outside the lock; readers holding it keep it.
    fresh.reset();
    ZLOG_INFO(WATCHER_TARGET, "Reloaded configuration from {}", path_);
    return true;
}

std::optional<std::string> ConfigStore::update_time()
{
    try {
        return load()->update_time;
    } catch (const Error& e) {
        ZLOG_WARN(TARGET, "Failed to load config for update time: {}", e);
        return std::nullopt;
    }
}

std::optional<bool> ConfigStore::geoip_enabled()
{
    try {
        return load()->geoip_enabled;
    } catch (const Error& e) {
        ZLOG_WARN(TARGET, "Failed to load config for GeoIP: {}", e);
        return std::nullopt;
    }
}

bool ConfigStore::blocklist_enabled()
{
    try {
        return load()->blocklist_enabled.value_or(true);
    } catch (const Error& e) {
        ZLOG_WARN(TARGET, "Failed to load config for blocklist: {}", e);
        return true;
    }
}

void ConfigStore::stop_watcher()
{
    std::lock_guard lock(watcher_mutex_);
    if (!watcher_)
        return;
    std::unique_ptr<watcher::ConfigWatcher> running = std::move(watcher_);
    running->stop();
}

bool ConfigStore::watcher_running()
{
    std::lock_guard lock(watcher_mutex_);
    return watcher_ != nullptr;
}

ConfigStore& process_store()
{
    // Never destroyed: the watcher thread may still run while the process ends.
    static ConfigStore* store = new ConfigStore(config_path());
    return *store;
}

std::shared_ptr<const AppConfig> load_config()
{
    return process_store().load();
}

std::optional<std::string> config_update_time()
{
    return process_store().update_time();
}

std::optional<bool> config_geoip_enabled()
{
    return process_store().geoip_enabled();
}

bool config_blocklist_enabled()
{
    return process_store().blocklist_enabled();
}

void stop_config_watcher()
{
    process_store().stop_watcher();
}

void defer_config_watch()
{
    process_store().set_watch_delay(watcher::RECEIVE_TIMEOUT);
}

// ---- The writer --------------------------------------------------------------------------

std::string config_text_with_flag(std::string_view text, bool value)
{
    YAML::Node doc;
    if (tools::text::trim_unicode(tools::text::from_utf8_lossy(text)).empty()) {
        doc = default_document();
    } else {
        std::vector<YAML::Node> docs;
        try {
            try {
                docs = load_documents(text);
            } catch (const YAML::Exception& e) {
                throw Error(e.what());
            }
            WalkBudget budget;
            if (!docs.empty())
                check_duplicates(docs[0], budget);
        } catch (const Error& e) {
            throw e.context("Failed to parse YAML");
        }
        // A file of comments alone holds no settings: it gets the defaults like an empty one.
        if (docs.empty() || docs[0].IsNull())
            doc = default_document();
        else if (!docs[0].IsMap())
            throw Error("Config file must contain a mapping at the top level");
        else
            doc = docs[0];
    }

    // A new mapping with the key's value replaced where it stands, or the key appended. The value
    // node is never assigned in place: an alias elsewhere in the file may share it.
    YAML::Node updated(YAML::NodeType::Map);
    bool replaced = false;
    for (const auto& kv : doc) {
        if (!replaced && kv.first.IsScalar() && kv.first.Scalar() == "geoip_enabled") {
            updated.force_insert(kv.first, YAML::Node(value));
            replaced = true;
        } else {
            updated.force_insert(kv.first, kv.second);
        }
    }
    if (!replaced)
        updated.force_insert(YAML::Node("geoip_enabled"), YAML::Node(value));

    std::string out_text;
    {
        YAML::Emitter out;
        out.SetIndent(2);
        try {
            WalkBudget budget;
            emit(out, updated, budget);
        } catch (const Error& e) {
            throw e.context("Failed to serialize YAML");
        }
        if (!out.good())
            throw Error(out.GetLastError()).context("Failed to serialize YAML");
        out_text = out.c_str();
    }
    if (out_text.empty() || out_text.back() != '\n')
        out_text += '\n';

    return out_text;
}

void set_config_flag(bool value, const std::string& path)
{
    if (auto parent = tools::files::path::parent(path); parent && !parent->empty()) {
        try {
            tools::files::ensure_dir_safe(*parent);
        } catch (const Error& e) {
            throw e.context(fmt::format("Failed to create directory {}", *parent));
        }
    }

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw Error(fmt::format("Refusing to update symlink {}", path));

    std::string text;
    try {
        text = as_error([&] { return read_config_text(path); });
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::not_found)
            throw e.context(fmt::format("Failed to read {}", path));
    }

    const std::string out_text = config_text_with_flag(text, value);

    auto parent = tools::files::path::parent(path);
    if (!parent)
        throw Error("Config path is missing a parent directory");
    auto name = tools::files::path::final_name(path);
    if (!name || !tools::text::is_valid_utf8(*name))
        throw Error("Config path is missing a file name");

    tools::files::write_file_atomic(path, out_text, 0644);
}

} // namespace zerun_server::config::store

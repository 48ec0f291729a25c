// Document handlers kept in a registry: a handler is only ever reached by
// looking its address up there, so a pointer that the library did not issue
// is refused without being read.
#include "xqdochandler.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

namespace {

// One row describes one setting: the number callers pass, the name used in error texts, the
// inclusive bounds and the starting value. A row holds nothing about a particular handler; that
// lives in DocHandler::values.
struct SettingRule {
    int number;
    const char *name;
    int min;
    int max;
    int initial;
};

// A row's position here is also the index of its value in DocHandler::values, so the order must
// match for every access. Both are sized from this table, and a new row needs no other change in
// this file beyond its number being declared.
constexpr std::array<SettingRule, 3> kSettings = {{
    {XQ_SETTING_SHARED_CACHE, "shared_cache", 0, 1, 1},
    {XQ_SETTING_LOG_LEVEL, "log_level", 0, 3, 1},
    {XQ_SETTING_MAX_THREADS, "max_threads", 1, 64, 4},
}};

const SettingRule *find_setting(int number)
{
    // Iterates by reference because the returned pointer must point into kSettings: callers
    // subtract kSettings.data() from it to get an index.
    for (const SettingRule &rule : kSettings) {
        if (rule.number == number) {
            return &rule;
        }
    }
    return nullptr;
}

struct DocHandler {
    void *context;
    std::string locale;
    // Indexed by row position, not by setting number: XQ_SETTING_MAX_THREADS is 3 but its value
    // sits at index 2.
    std::array<int, kSettings.size()> values;
};

// No handler is ever released, and neither is the registry that holds them:
// it is made on first use and never destroyed, so a thread still inside a
// call while the process exits finds it intact.
struct Registry {
    std::mutex mutex;
    // Keyed by the handler's own address as an integer. The unique_ptr keeps each DocHandler at a
    // fixed address when the map rehashes, so issued pointers stay usable as keys.
    std::unordered_map<std::uintptr_t, std::unique_ptr<DocHandler>> handlers;
};

Registry &registry()
{
    static Registry &instance = *new Registry;
    return instance;
}

// Caller must hold registry().mutex.
DocHandler *find_handler(void *handler)
{
    auto &handlers = registry().handlers;
    // Only the numeric value of the pointer is compared, so null or a foreign pointer simply gives
    // no match.
    auto found = handlers.find(reinterpret_cast<std::uintptr_t>(handler));
    return found == handlers.end() ? nullptr : found->second.get();
}

// The error text of the calling thread's last failed call; it stays readable
// until that thread calls again.
thread_local std::string last_error;

// Moves the text into last_error before taking c_str(), since the pointer must refer to storage
// that outlives this call. Returning the code lets callers report and leave in one statement.
int fail(const char **errmess, int code, std::string text)
{
    last_error = std::move(text);
    if (errmess) {
        *errmess = last_error.c_str();
    }
    return code;
}

// These tests cover ASCII only and, unlike the <cctype> functions, ignore the process locale and
// accept negative char values.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "C", "POSIX", or language[_TERRITORY][.codeset]: two or three lower-case
// letters, two upper-case letters, letters, digits and '-'.
bool supported_locale(const std::string &locale)
{
    if (locale == "C" || locale == "POSIX") {
        return true;
    }
    // From here i marks how much has been accepted. For "en_GB.UTF-8" it goes to 2, then 5 after
    // the territory, then 11, which is the full length.
    std::size_t i = 0;
    while (i < locale.size() && is_lower(locale[i])) {
        ++i;
    }
    if (i < 2 || i > 3) {
        return false;
    }
    if (i < locale.size() && locale[i] == '_') {
        // The length test comes first so that both letters exist before they are read: "en_G" has
        // 4 characters, and 2 + 3 exceeds that.
        if (i + 3 > locale.size() || !is_upper(locale[i + 1]) || !is_upper(locale[i + 2])) {
            return false;
        }
        i += 3;
    }
    if (i < locale.size() && locale[i] == '.') {
        const std::size_t codeset = ++i;
        while (i < locale.size() &&
               (is_lower(locale[i]) || is_upper(locale[i]) || is_digit(locale[i]) || locale[i] == '-')) {
            ++i;
        }
        // A dot with nothing valid after it, as in "en.", is refused.
        if (i == codeset) {
            return false;
        }
    }
    // Anything left over fails here: "en_GBR" stops at 5 of 6 characters.
    return i == locale.size();
}

// Decides whether a refused locale may be quoted in the error text. Bytes above 0x7e are rejected
// whether char is signed (they turn negative) or unsigned.
bool printable(const std::string &text)
{
    for (char c : text) {
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

int xq_doc_handler_enable_no_throw(void *context, const char *locale, void **handler,
                                   const char **errmess)
{
    // Checked before everything else, because without this cell there is nowhere to put an error
    // text; only the code is returned.
    if (!errmess) {
        return XQ_E_ARGUMENT;
    }
    if (!context) {
        return fail(errmess, XQ_E_ARGUMENT, "no PDF-library context");
    }
    if (!handler) {
        return fail(errmess, XQ_E_ARGUMENT, "no cell for the handler");
    }
    std::string name = "C";
    if (locale) {
        // Reads at most 33 bytes, so an overlong or unterminated string is not scanned further. A
        // result of 33 means too long, while 32 is still accepted.
        const std::size_t length = strnlen(locale, XQ_LOCALE_MAX + 1);
        if (length > XQ_LOCALE_MAX) {
            return fail(errmess, XQ_E_LOCALE,
                        "locale longer than " + std::to_string(XQ_LOCALE_MAX) + " bytes");
        }
        name.assign(locale, length);
        if (!supported_locale(name)) {
            return fail(errmess, XQ_E_LOCALE,
                        printable(name) ? "unsupported locale '" + name + "'" : "unsupported locale");
        }
    }
    try {
        auto created = std::make_unique<DocHandler>();
        created->context = context;
        created->locale = std::move(name);
        for (std::size_t i = 0; i < kSettings.size(); ++i) {
            created->values[i] = kSettings[i].initial;
        }
        // The address is taken before ownership moves into the map, as created is empty
        // afterwards. The caller's cell is written only once the handler is registered, so a
        // failed allocation leaves it untouched.
        void *issued = created.get();
        {
            std::lock_guard<std::mutex> guard(registry().mutex);
            registry().handlers.emplace(reinterpret_cast<std::uintptr_t>(issued), std::move(created));
        }
        *handler = issued;
    }
    catch (const std::bad_alloc &) {
        return fail(errmess, XQ_E_RESOURCE, "out of memory");
    }
    return XQ_OK;
}

int xq_doc_handler_configure_no_throw(void *context, void *handler, int name, int value,
                                      const char **errmess)
{
    if (!errmess) {
        return XQ_E_ARGUMENT;
    }
    if (!context) {
        return fail(errmess, XQ_E_ARGUMENT, "no PDF-library context");
    }
    // Needs no lock, since the settings table is constant. The result is judged only after the
    // handler, so when both are wrong the caller gets XQ_E_HANDLER.
    const SettingRule *rule = find_setting(name);
    // Held to the end of the function, so that the write to values cannot overlap a read in
    // xq_doc_handler_setting.
    std::lock_guard<std::mutex> guard(registry().mutex);
    DocHandler *target = find_handler(handler);
    if (!target) {
        return fail(errmess, XQ_E_HANDLER, "not a document handler of this library");
    }
    if (!rule) {
        return fail(errmess, XQ_E_SETTING, "unknown setting " + std::to_string(name));
    }
    // Both bounds are allowed: max_threads takes 1 and 64 but refuses 0 and 65. A refused value
    // leaves the stored one unchanged.
    if (value < rule->min || value > rule->max) {
        return fail(errmess, XQ_E_VALUE,
                    "value " + std::to_string(value) + " out of range " + std::to_string(rule->min) +
                        ".." + std::to_string(rule->max) + " for setting " +
                        std::to_string(name) + " (" + rule->name + ")");
    }
    target->values[static_cast<std::size_t>(rule - kSettings.data())] = value;
    return XQ_OK;
}

// Handlers are never removed, so the count only grows, including when the same context is enabled
// repeatedly.
int xq_doc_handler_count(void)
{
    std::lock_guard<std::mutex> guard(registry().mutex);
    return static_cast<int>(registry().handlers.size());
}

// Reports failure by code alone and does not touch last_error, so an earlier error text survives
// this call. *value is written only on success.
int xq_doc_handler_setting(void *handler, int name, int *value)
{
    const SettingRule *rule = find_setting(name);
    std::lock_guard<std::mutex> guard(registry().mutex);
    DocHandler *target = find_handler(handler);
    if (!target) {
        return XQ_E_HANDLER;
    }
    if (!rule) {
        return XQ_E_SETTING;
    }
    if (!value) {
        return XQ_E_ARGUMENT;
    }
    *value = target->values[static_cast<std::size_t>(rule - kSettings.data())];
    return XQ_OK;
}

// Enabling refuses a null context, so null here can only mean an unknown handler.
void *xq_doc_handler_context(void *handler)
{
    std::lock_guard<std::mutex> guard(registry().mutex);
    DocHandler *target = find_handler(handler);
    return target ? target->context : nullptr;
}

// The returned pointer stays valid after the lock is released, because the locale is not changed
// once the handler is registered and the handler is never freed.
const char *xq_doc_handler_locale(void *handler)
{
    std::lock_guard<std::mutex> guard(registry().mutex);
    DocHandler *target = find_handler(handler);
    return target ? target->locale.c_str() : nullptr;
}

}  // extern "C"

// A document-handler library whose answers the tests choose and which records
// what reaches it. Built three times: complete, and without each function.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <mutex>
#include <string>
#include <thread>

extern "C" {

// What reached the library; read by the tests through ctypes.
struct FakeRecord {
    int enable_calls;
    int configure_calls;
    void *enable_context;
    void *enable_locale;
    void *enable_handler_cell;
    void *enable_errmess_cell;
    void *enable_handler_cell_on_entry;
    void *enable_errmess_cell_on_entry;
    void *configure_context;
    void *configure_handler;
    int configure_name;
    int configure_value;
    void *configure_errmess_cell;
    void *configure_errmess_cell_on_entry;
    char enable_locale_text[64];
};

FakeRecord fake_record;

}  // extern "C"

namespace {

struct Answer {
    int code = 0;
    const char *text = nullptr;  // null: no text written
    void *handler = nullptr;
    int delay_ms = 0;
};

std::mutex mutex;
Answer enable_answer;
Answer configure_answer;

// Every error text ever set, kept for good (the list is never destroyed): a
// text pointer handed out to a caller stays valid, with the same text,
// whatever is set later. Caller must hold mutex.
const char *keep(const char *text)
{
    static auto &kept = *new std::forward_list<std::string>;
    kept.emplace_front(text);
    return kept.front().c_str();
}

void write_text(const Answer &answer, const char **errmess)
{
    if (answer.text && errmess) {
        *errmess = answer.text;
    }
}

void set_answer(Answer &answer, int code, const char *text, void *handler, int delay_ms)
{
    std::lock_guard<std::mutex> guard(mutex);
    answer.code = code;
    answer.text = text ? keep(text) : nullptr;
    answer.handler = handler;
    answer.delay_ms = delay_ms;
}

}  // namespace

extern "C" {

// Chooses the result code, error text (null: none written) and handler (null:
// none written) of the next enable calls, and how long each takes.
void fake_set_enable(int code, const char *text, void *handler, int delay_ms)
{
    set_answer(enable_answer, code, text, handler, delay_ms);
}

void fake_set_configure(int code, const char *text)
{
    set_answer(configure_answer, code, text, nullptr, 0);
}

#ifndef FAKE_WITHOUT_ENABLE
int xq_doc_handler_enable_no_throw(void *context, const char *locale, void **handler,
                                   const char **errmess)
{
    int delay_ms;
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++fake_record.enable_calls;
        fake_record.enable_context = context;
        fake_record.enable_locale = const_cast<char *>(locale);
        fake_record.enable_handler_cell = handler;
        fake_record.enable_errmess_cell = errmess;
        fake_record.enable_handler_cell_on_entry = handler ? *handler : nullptr;
        fake_record.enable_errmess_cell_on_entry = errmess ? const_cast<char *>(*errmess) : nullptr;
        fake_record.enable_locale_text[0] = '\0';
        if (locale) {
            std::strncat(fake_record.enable_locale_text, locale,
                         sizeof fake_record.enable_locale_text - 1);
        }
        delay_ms = enable_answer.delay_ms;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::lock_guard<std::mutex> guard(mutex);
    if (enable_answer.handler && handler) {
        *handler = enable_answer.handler;
    }
    write_text(enable_answer, errmess);
    return enable_answer.code;
}
#endif

#ifndef FAKE_WITHOUT_CONFIGURE
int xq_doc_handler_configure_no_throw(void *context, void *handler, int name, int value,
                                      const char **errmess)
{
    std::lock_guard<std::mutex> guard(mutex);
    ++fake_record.configure_calls;
    fake_record.configure_context = context;
    fake_record.configure_handler = handler;
    fake_record.configure_name = name;
    fake_record.configure_value = value;
    fake_record.configure_errmess_cell = errmess;
    fake_record.configure_errmess_cell_on_entry = errmess ? const_cast<char *>(*errmess) : nullptr;
    write_text(configure_answer, errmess);
    return configure_answer.code;
}
#endif

}  // extern "C"

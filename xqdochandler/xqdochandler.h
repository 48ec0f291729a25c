/* xqdochandler: document handlers enabled on a PDF-library context.
 *
 * Every function returns a result code: XQ_OK (zero) on success, another
 * XQ_E_* value on failure. On failure the functions that take an `errmess`
 * cell write into it a NUL-terminated error text, which stays readable until
 * the calling thread's next call into the library; callers never free it. */
#ifndef XQDOCHANDLER_H
#define XQDOCHANDLER_H

#ifdef __cplusplus
extern "C" {
#endif

#define XQ_API __attribute__((visibility("default")))

enum {
    XQ_OK = 0,
    XQ_E_ARGUMENT = 1,   /* a required pointer is null */
    XQ_E_LOCALE = 2,     /* the locale is too long or not supported */
    XQ_E_HANDLER = 3,    /* the handler was not issued by this library */
    XQ_E_SETTING = 4,    /* unknown setting number */
    XQ_E_VALUE = 5,      /* value out of range for the setting */
    XQ_E_RESOURCE = 6    /* out of memory */
};

/* Setting numbers and the values each accepts. */
enum {
    XQ_SETTING_SHARED_CACHE = 1, /* 0 off, 1 on (initially 1) */
    XQ_SETTING_LOG_LEVEL = 2,    /* 0 to 3 (initially 1) */
    XQ_SETTING_MAX_THREADS = 3   /* 1 to 64 (initially 4) */
};

/* Longest locale accepted, in bytes, without the terminating NUL. */
#define XQ_LOCALE_MAX 32

/* Enables a document handler on `context`. `locale` is null for the default
 * ("C") or a NUL-terminated name such as "C", "POSIX", "en" or "en_GB.UTF-8".
 * On success the new handler is written to *handler. */
XQ_API int xq_doc_handler_enable_no_throw(void *context, const char *locale, void **handler,
                                          const char **errmess);

/* Sets setting `name` of `handler` to `value`. `context` is the caller's
 * context, which need not be the one the handler was enabled on. */
XQ_API int xq_doc_handler_configure_no_throw(void *context, void *handler, int name, int value,
                                             const char **errmess);

/* Read-only inspection. */

/* How many handlers have been enabled. */
XQ_API int xq_doc_handler_count(void);

/* Writes the current value of setting `name` of `handler` to *value. */
XQ_API int xq_doc_handler_setting(void *handler, int name, int *value);

/* The context `handler` was enabled on, or null for an unknown handler. */
XQ_API void *xq_doc_handler_context(void *handler);

/* The locale `handler` was enabled with, or null for an unknown handler. */
XQ_API const char *xq_doc_handler_locale(void *handler);

#ifdef __cplusplus
}
#endif

#endif

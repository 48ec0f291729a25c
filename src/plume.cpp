// plume: enables an xqdochandler document handler on the calling thread's
// folioscope PDF-library context.
//
// The document-handler library is loaded through ctypes from the directory of
// this module's file, and every call into it goes through ctypes too. The
// module is written the way a module of Python code behaves: its functions
// look module-level names up in the module's globals (then the builtins) at
// every use, bind their arguments like Python functions, and raise the same
// errors such code would.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pthread.h>

#include <atomic>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Ownership

// Owns one strong reference, or none. Functions return an empty OwnedRef
// exactly when they fail with an exception set.
class OwnedRef {
public:
    OwnedRef() noexcept = default;
    static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
    static OwnedRef borrow(PyObject* object) noexcept
    {
        Py_XINCREF(object);
        return OwnedRef(object);
    }

    OwnedRef(OwnedRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    OwnedRef& operator=(OwnedRef&& other) noexcept
    {
        PyObject* old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept
    {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit OwnedRef(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

OwnedRef get_attr(PyObject* object, PyObject* name)
{
    // A plain module's attribute whose name does not begin with two
    // underscores is its dict's entry: the module type defines only names
    // that do. What the dict lacks takes the full lookup, which gives a module
    // __getattr__ its turn and raises the interpreter's own AttributeError.
    if (PyModule_CheckExact(object) &&
        !(PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' &&
          PyUnicode_READ_CHAR(name, 1) == '_')) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(object), name);
        if (value || PyErr_Occurred()) {
            return OwnedRef::borrow(value);
        }
    }
    return OwnedRef::steal(PyObject_GetAttr(object, name));
}

// Positional call through vectorcall; the spare slot in front of the
// arguments lets a bound callee prepend its self without copying.
template <typename... Args>
OwnedRef call(PyObject* callable, Args... args)
{
    PyObject* argv[] = {nullptr, args...};
    return OwnedRef::steal(PyObject_Vectorcall(
        callable, argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---------------------------------------------------------------------------
// Process-lifetime state. Nothing here is ever released: the interpreter may
// still use these objects while it finalises.

#define PLUME_NAMES(X)                                                              \
    X(g_xqdochandler, "g_xqdochandler")                                             \
    X(g_handler, "g_handler")                                                       \
    X(dunder_file, "__file__")                                                      \
    X(dunder_import, "__import__")                                                  \
    X(dunder_spec, "__spec__")                                                      \
    X(initializing, "_initializing")                                                \
    X(module_spec, "ModuleSpec")                                                    \
    X(frozen_importlib, "_frozen_importlib")                                        \
    X(builtins, "builtins")                                                         \
    X(folioscope, "folioscope")                                                     \
    X(platform, "platform")                                                         \
    X(get_ctx, "_get_ctx")                                                          \
    X(xq_doc_handler_enable, "_xq_doc_handler_enable")                              \
    X(xq_doc_handler_configure, "_xq_doc_handler_configure")                        \
    X(folio, "folio")                                                               \
    X(internal_context_get, "internal_context_get")                                 \
    X(this_, "this")                                                                \
    X(c_void_p, "c_void_p")                                                         \
    X(c_char_p, "c_char_p")                                                         \
    X(byref, "byref")                                                               \
    X(value, "value")                                                               \
    X(enable_no_throw, "xq_doc_handler_enable_no_throw")                            \
    X(configure_no_throw, "xq_doc_handler_configure_no_throw")                      \
    X(path, "path")                                                                 \
    X(abspath, "abspath")                                                           \
    X(system, "system")                                                             \
    X(CDLL, "CDLL")                                                                 \
    X(cdll, "cdll")                                                                 \
    X(LoadLibrary, "LoadLibrary")                                                   \
    X(windows, "Windows")                                                           \
    X(parent_suffix, "/..")                                                         \
    X(windows_library, "/xqdochandler.dll")                                         \
    X(posix_library, "/xqdochandler.so")                                            \
    X(empty, "")                                                                    \
    X(handler, "handler")                                                           \
    X(name, "name")                                                                 \
    X(locale, "locale")

struct Names {
#define PLUME_DECLARE_NAME(field, text) PyObject* field;
    PLUME_NAMES(PLUME_DECLARE_NAME)
#undef PLUME_DECLARE_NAME
};

Names names;

PyObject* locale_keyword = nullptr;  // ("locale",): kwnames of the set-up call's enable step
PyObject* setting_number = nullptr;  // 1 and 0: the setting that every set-up call sends
PyObject* setting_value = nullptr;

// The interpreter's builtins (the dict of the module `builtins`), where a
// module-level name that the module's globals lack is looked for.
PyObject* builtins_dict = nullptr;

// The standard modules themselves, whatever the module's globals of the same
// names are later bound to.
PyObject* ctypes_module = nullptr;
PyObject* os_module = nullptr;

// The library that a set-up call loaded and whose enable step has not stored
// a handler yet: still running on another thread, or failed. Only while
// `g_xqdochandler` holds this object does a set-up call with a loaded library
// run the enable step.
PyObject* library_awaiting_handler = nullptr;

// Serialises the steps that load the library and enable the handler, so that
// threads racing through their first set-up call load once and enable once.
// Recursive, so that a set-up call made from inside those steps on the same
// thread goes on; a thread that has to wait lets the interpreter run others.
// The owner is known, so that a child forked while another thread held the
// lock can start afresh.
class SetupLock {
public:
    SetupLock()
    {
        const unsigned long self = PyThread_get_thread_ident();
        if (owner_.load() == self) {
            ++depth_;
            return;
        }
        if (pthread_mutex_trylock(&mutex_) != 0) {
            waited_ = true;
            Py_BEGIN_ALLOW_THREADS
            pthread_mutex_lock(&mutex_);
            Py_END_ALLOW_THREADS
        }
        owner_.store(self);
        depth_ = 1;
    }
    ~SetupLock()
    {
        if (--depth_ == 0) {
            owner_.store(0);
            pthread_mutex_unlock(&mutex_);
        }
    }
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;

    // Whether other threads may have run while this one waited.
    bool waited() const { return waited_; }

    // In a forked child only the forking thread lives on: a lock held by any
    // other thread would never be released there, so it is made anew (POSIX
    // leaves re-initialising a held mutex open; glibc simply resets it).
    static void after_fork_in_child()
    {
        if (owner_.load() != PyThread_get_thread_ident()) {
            pthread_mutex_init(&mutex_, nullptr);
            owner_.store(0);
            depth_ = 0;
        }
    }

private:
    static pthread_mutex_t mutex_;
    static std::atomic<unsigned long> owner_;
    static int depth_;  // touched by the owner only
    bool waited_ = false;
};

pthread_mutex_t SetupLock::mutex_ = PTHREAD_MUTEX_INITIALIZER;
std::atomic<unsigned long> SetupLock::owner_{0};
int SetupLock::depth_ = 0;

int init_process_state()
{
    if (builtins_dict) {
        return 0;
    }
#define PLUME_MAKE_NAME(field, text)                              \
    if (!(names.field = PyUnicode_InternFromString(text))) {       \
        return -1;                                                \
    }
    PLUME_NAMES(PLUME_MAKE_NAME)
#undef PLUME_MAKE_NAME
    if (!(locale_keyword = PyTuple_Pack(1, names.locale)) || !(setting_number = PyLong_FromLong(1)) ||
        !(setting_value = PyLong_FromLong(0))) {
        return -1;
    }
    OwnedRef builtins = OwnedRef::steal(PyImport_GetModule(names.builtins));
    if (!builtins) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "builtins not loaded");
        }
        return -1;
    }
    if (pthread_atfork(nullptr, nullptr, SetupLock::after_fork_in_child) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "cannot register the fork handler");
        return -1;
    }
    builtins_dict = Py_NewRef(PyModule_GetDict(builtins.get()));
    return 0;
}

// ---------------------------------------------------------------------------
// Module-level names

// A module-level name's value as module code finds it: the module's
// globals, then the builtins, else NameError.
OwnedRef lookup_global(PyObject* globals, PyObject* name)
{
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (!value && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(builtins_dict, name);
        if (!value && !PyErr_Occurred()) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    return OwnedRef::borrow(value);
}

OwnedRef ctypes_attr(PyObject* name)
{
    return get_attr(ctypes_module, name);
}

// Calls the ctypes attribute `name`, fetched anew, with `args`.
template <typename... Args>
OwnedRef call_ctypes(PyObject* name, Args... args)
{
    OwnedRef function = ctypes_attr(name);
    if (!function) {
        return {};
    }
    return call(function.get(), args...);
}

// ---------------------------------------------------------------------------
// Argument binding

// Binds vectorcall arguments to ordinary parameters (positional or keyword,
// all required) exactly as the interpreter binds them for a function written
// in Python, with its checks in its order and its messages. `bound` receives
// borrowed references, one per parameter.
bool bind_arguments(const char* function, PyObject* const* params, Py_ssize_t nparams,
                    PyObject* const* args, size_t nargsf, PyObject* kwnames, PyObject** bound)
{
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkwargs = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs == nparams && nkwargs == 0) {
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            bound[i] = args[i];
        }
        return true;
    }

    for (Py_ssize_t i = 0; i < nparams; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    for (Py_ssize_t k = 0; k < nkwargs; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
            return false;
        }
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < nparams && found < 0; ++i) {
            if (params[i] == keyword) {
                found = i;
            }
        }
        for (Py_ssize_t i = 0; i < nparams && found < 0; ++i) {
            int equal = PyObject_RichCompareBool(keyword, params[i], Py_EQ);
            if (equal < 0) {
                return false;
            }
            if (equal) {
                found = i;
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         function, keyword);
            return false;
        }
        if (bound[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                         function, keyword);
            return false;
        }
        bound[found] = args[nargs + k];
    }

    if (nargs > nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                     function, nparams, nparams == 1 ? "" : "s", nargs,
                     nargs == 1 ? "was" : "were");
        return false;
    }

    OwnedRef missing = OwnedRef::steal(PyList_New(0));
    if (!missing) {
        return false;
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (!bound[i]) {
            OwnedRef quoted = OwnedRef::steal(PyObject_Repr(params[i]));
            if (!quoted || PyList_Append(missing.get(), quoted.get()) < 0) {
                return false;
            }
        }
    }
    const Py_ssize_t count = PyList_GET_SIZE(missing.get());
    if (count == 0) {
        return true;
    }
    // "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter words it.
    OwnedRef listed;
    if (count == 1) {
        listed = OwnedRef::borrow(PyList_GET_ITEM(missing.get(), 0));
    }
    else if (count == 2) {
        listed = OwnedRef::steal(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(missing.get(), 0),
                                                      PyList_GET_ITEM(missing.get(), 1)));
    }
    else {
        OwnedRef tail = OwnedRef::steal(PyUnicode_FromFormat(
            ", %U, and %U", PyList_GET_ITEM(missing.get(), count - 2),
            PyList_GET_ITEM(missing.get(), count - 1)));
        if (!tail || PyList_SetSlice(missing.get(), count - 2, count, nullptr) < 0) {
            return false;
        }
        OwnedRef separator = OwnedRef::steal(PyUnicode_FromString(", "));
        if (!separator) {
            return false;
        }
        OwnedRef head = OwnedRef::steal(PyUnicode_Join(separator.get(), missing.get()));
        if (!head) {
            return false;
        }
        listed = OwnedRef::steal(PyUnicode_Concat(head.get(), tail.get()));
    }
    if (listed) {
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U",
                     function, count, count == 1 ? "" : "s", listed.get());
    }
    return false;
}

// ---------------------------------------------------------------------------
// Failure reports

// Raises the interpreter's own Exception with `message` as its one argument.
void raise_exception(OwnedRef message)
{
    if (!message) {
        return;
    }
    OwnedRef exception = call(PyExc_Exception, message.get());
    if (exception) {
        PyErr_SetObject(PyExc_Exception, exception.get());
    }
}

// format(object, ''), as an f-string's plain {object} field gives it.
OwnedRef format_simple(PyObject* object)
{
    return OwnedRef::steal(PyObject_Format(object, names.empty));
}

// ---------------------------------------------------------------------------
// The operations

// The calling thread's PDF-library context as a new ctypes.c_void_p.
OwnedRef get_context(PyObject* globals)
{
    OwnedRef package = lookup_global(globals, names.folioscope);
    if (!package) {
        return {};
    }
    OwnedRef folio = get_attr(package.get(), names.folio);
    if (!folio) {
        return {};
    }
    OwnedRef getter = get_attr(folio.get(), names.internal_context_get);
    if (!getter) {
        return {};
    }
    OwnedRef context = call(getter.get());
    if (!context) {
        return {};
    }
    OwnedRef this_value = get_attr(context.get(), names.this_);
    if (!this_value) {
        return {};
    }
    OwnedRef address = OwnedRef::steal(PyNumber_Long(this_value.get()));
    if (!address) {
        return {};
    }
    return call_ctypes(names.c_void_p, address.get());
}

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);

template <FastFunction function>
PyCFunction as_method()
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

PyObject* get_ctx(PyObject* module, PyObject* const* args, size_t nargsf, PyObject* kwnames);
PyObject* xq_doc_handler_configure(PyObject* module, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames);

// The module of `object` when `object` is one of plume's own function objects
// made from `function`, else null: calling `function`'s work directly with
// that module is what a call of the object would do, without the dispatch
// (which would also count the call towards the recursion limit).
template <FastFunction function>
PyObject* own_function_module(PyObject* object)
{
    if (!PyCFunction_CheckExact(object) || PyCFunction_GET_FUNCTION(object) != as_method<function>()) {
        return nullptr;
    }
    PyObject* self = PyCFunction_GET_SELF(object);
    return self && PyModule_Check(self) ? self : nullptr;
}

// The context pointer for one library call, through whatever the module's
// `_get_ctx` is bound to now.
OwnedRef context_for_call(PyObject* globals)
{
    OwnedRef get_ctx_function = lookup_global(globals, names.get_ctx);
    if (!get_ctx_function) {
        return {};
    }
    if (PyObject* module = own_function_module<get_ctx>(get_ctx_function.get())) {
        return get_context(PyModule_GetDict(module));
    }
    return call(get_ctx_function.get());
}

// The library function `symbol` of the library now in `g_xqdochandler`.
OwnedRef library_function(PyObject* globals, PyObject* symbol)
{
    OwnedRef library = lookup_global(globals, names.g_xqdochandler);
    if (!library) {
        return {};
    }
    return get_attr(library.get(), symbol);
}

OwnedRef enable_handler(PyObject* globals, PyObject* locale)
{
    OwnedRef function = library_function(globals, names.enable_no_throw);
    if (!function) {
        return {};
    }
    OwnedRef handler_cell = call_ctypes(names.c_void_p);
    if (!handler_cell) {
        return {};
    }
    OwnedRef errmess = call_ctypes(names.c_char_p);
    if (!errmess) {
        return {};
    }
    OwnedRef context = context_for_call(globals);
    if (!context) {
        return {};
    }
    OwnedRef handler_ref = call_ctypes(names.byref, handler_cell.get());
    if (!handler_ref) {
        return {};
    }
    OwnedRef errmess_ref = call_ctypes(names.byref, errmess.get());
    if (!errmess_ref) {
        return {};
    }
    OwnedRef result = call(function.get(), context.get(), locale, handler_ref.get(), errmess_ref.get());
    if (!result) {
        return {};
    }
    const int failed = PyObject_IsTrue(result.get());
    if (failed < 0) {
        return {};
    }
    if (failed) {
        OwnedRef code = OwnedRef::steal(PyObject_Repr(result.get()));
        if (!code) {
            return {};
        }
        OwnedRef text = get_attr(errmess.get(), names.value);
        if (!text) {
            return {};
        }
        OwnedRef shown_text = OwnedRef::steal(PyObject_Repr(text.get()));
        if (!shown_text) {
            return {};
        }
        raise_exception(OwnedRef::steal(PyUnicode_FromFormat(
            "_xq_doc_handler_enable_no_throw() failed: e=%U errmess.value=%U", code.get(),
            shown_text.get())));
        return {};
    }
    OwnedRef address = get_attr(handler_cell.get(), names.value);
    if (!address) {
        return {};
    }
    return call_ctypes(names.c_void_p, address.get());
}

bool configure_handler(PyObject* globals, PyObject* handler, PyObject* name, PyObject* value)
{
    OwnedRef function = library_function(globals, names.configure_no_throw);
    if (!function) {
        return false;
    }
    OwnedRef errmess = call_ctypes(names.c_char_p);
    if (!errmess) {
        return false;
    }
    OwnedRef context = context_for_call(globals);
    if (!context) {
        return false;
    }
    OwnedRef errmess_ref = call_ctypes(names.byref, errmess.get());
    if (!errmess_ref) {
        return false;
    }
    OwnedRef result = call(function.get(), context.get(), handler, name, value, errmess_ref.get());
    if (!result) {
        return false;
    }
    const int failed = PyObject_IsTrue(result.get());
    if (failed <= 0) {
        return failed == 0;
    }
    OwnedRef code_repr = OwnedRef::steal(PyObject_Repr(result.get()));
    if (!code_repr) {
        return false;
    }
    OwnedRef code = format_simple(code_repr.get());
    if (!code) {
        return false;
    }
    OwnedRef text = get_attr(errmess.get(), names.value);
    if (!text) {
        return false;
    }
    OwnedRef shown_text = format_simple(text.get());
    if (!shown_text) {
        return false;
    }
    raise_exception(OwnedRef::steal(PyUnicode_FromFormat(
        "xq_doc_handler_configure() failed: e=%U %U", code.get(), shown_text.get())));
    return false;
}

// Where a set-up call finds the module.
enum class SetupState {
    error,             // an exception is set
    not_loaded,        // `g_xqdochandler` tests false
    awaiting_handler,  // loaded, but the enable step has not stored a handler
    ready,             // only the setting remains to be sent
};

SetupState setup_state(PyObject* globals)
{
    OwnedRef library = lookup_global(globals, names.g_xqdochandler);
    if (!library) {
        return SetupState::error;
    }
    const int loaded = PyObject_IsTrue(library.get());
    if (loaded <= 0) {
        return loaded < 0 ? SetupState::error : SetupState::not_loaded;
    }
    return library.get() == library_awaiting_handler ? SetupState::awaiting_handler
                                                     : SetupState::ready;
}

// `text` as the interpreter's format() gives it, followed by `suffix`.
OwnedRef concat_text(PyObject* text, PyObject* suffix)
{
    OwnedRef formatted = format_simple(text);
    if (!formatted) {
        return {};
    }
    return OwnedRef::steal(PyUnicode_Concat(formatted.get(), suffix));
}

// Loads the document-handler library that lies beside the module file.
OwnedRef load_library(PyObject* globals)
{
    OwnedRef file = lookup_global(globals, names.dunder_file);
    if (!file) {
        return {};
    }
    OwnedRef parent = concat_text(file.get(), names.parent_suffix);
    if (!parent) {
        return {};
    }
    OwnedRef os_path = get_attr(os_module, names.path);
    if (!os_path) {
        return {};
    }
    OwnedRef abspath = get_attr(os_path.get(), names.abspath);
    if (!abspath) {
        return {};
    }
    OwnedRef root = call(abspath.get(), parent.get());
    if (!root) {
        return {};
    }
    OwnedRef platform = lookup_global(globals, names.platform);
    if (!platform) {
        return {};
    }
    OwnedRef system = get_attr(platform.get(), names.system);
    if (!system) {
        return {};
    }
    OwnedRef system_name = call(system.get());
    if (!system_name) {
        return {};
    }
    OwnedRef equal = OwnedRef::steal(PyObject_RichCompare(system_name.get(), names.windows, Py_EQ));
    if (!equal) {
        return {};
    }
    const int on_windows = PyObject_IsTrue(equal.get());
    if (on_windows < 0) {
        return {};
    }
    OwnedRef loader;
    if (on_windows) {
        loader = ctypes_attr(names.CDLL);
    }
    else {
        OwnedRef cdll = ctypes_attr(names.cdll);
        if (!cdll) {
            return {};
        }
        loader = get_attr(cdll.get(), names.LoadLibrary);
    }
    if (!loader) {
        return {};
    }
    OwnedRef library_path =
        concat_text(root.get(), on_windows ? names.windows_library : names.posix_library);
    if (!library_path) {
        return {};
    }
    return call(loader.get(), library_path.get());
}

// Brings the module from `state` to a loaded library and an enabled handler,
// unless another thread did so while this one waited for the lock. `state`
// is the caller's, still current unless this call waited.
bool acquire_library_and_handler(PyObject* globals, SetupState state)
{
    SetupLock lock;
    if (lock.waited()) {
        state = setup_state(globals);
    }
    if (state == SetupState::error || state == SetupState::ready) {
        return state == SetupState::ready;
    }
    if (state == SetupState::not_loaded) {
        OwnedRef library = load_library(globals);
        if (!library) {
            return false;
        }
        // Marked before it is stored: the store can run code (the old
        // value's __del__) that lets a set-up call on another thread look.
        Py_XSETREF(library_awaiting_handler, Py_NewRef(library.get()));
        if (PyDict_SetItem(globals, names.g_xqdochandler, library.get()) < 0) {
            return false;
        }
    }
    OwnedRef enable = lookup_global(globals, names.xq_doc_handler_enable);
    if (!enable) {
        return false;
    }
    PyObject* argv[] = {nullptr, Py_None};
    OwnedRef handler = OwnedRef::steal(PyObject_Vectorcall(
        enable.get(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, locale_keyword));
    if (!handler || PyDict_SetItem(globals, names.g_handler, handler.get()) < 0) {
        return false;
    }
    Py_CLEAR(library_awaiting_handler);
    return true;
}

// ---------------------------------------------------------------------------
// The module's functions

PyObject* setup_doc_handler(PyObject* module, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    if (!bind_arguments("setup_doc_handler", nullptr, 0, args, nargsf, kwnames, nullptr)) {
        return nullptr;
    }
    PyObject* globals = PyModule_GetDict(module);
    const SetupState state = setup_state(globals);
    if (state == SetupState::error) {
        return nullptr;
    }
    if (state != SetupState::ready && !acquire_library_and_handler(globals, state)) {
        return nullptr;
    }
    OwnedRef configure = lookup_global(globals, names.xq_doc_handler_configure);
    if (!configure) {
        return nullptr;
    }
    OwnedRef handler = lookup_global(globals, names.g_handler);
    if (!handler) {
        return nullptr;
    }
    PyObject* own = own_function_module<xq_doc_handler_configure>(configure.get());
    const bool sent = own ? configure_handler(PyModule_GetDict(own), handler.get(), setting_number,
                                              setting_value)
                          : bool(call(configure.get(), handler.get(), setting_number, setting_value));
    if (!sent) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* xq_doc_handler_configure(PyObject* module, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames)
{
    PyObject* const params[] = {names.handler, names.name, names.value};
    PyObject* bound[3];
    if (!bind_arguments("_xq_doc_handler_configure", params, 3, args, nargsf, kwnames, bound)) {
        return nullptr;
    }
    if (!configure_handler(PyModule_GetDict(module), bound[0], bound[1], bound[2])) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* xq_doc_handler_enable(PyObject* module, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames)
{
    PyObject* const params[] = {names.locale};
    PyObject* bound[1];
    if (!bind_arguments("_xq_doc_handler_enable", params, 1, args, nargsf, kwnames, bound)) {
        return nullptr;
    }
    return enable_handler(PyModule_GetDict(module), bound[0]).release();
}

PyObject* get_ctx(PyObject* module, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    if (!bind_arguments("_get_ctx", nullptr, 0, args, nargsf, kwnames, nullptr)) {
        return nullptr;
    }
    return get_context(PyModule_GetDict(module)).release();
}

// The signature line in front of each docstring gives inspect.signature()
// the parameters; the interpreter strips it from __doc__.
PyMethodDef module_functions[] = {
    {"setup_doc_handler", as_method<setup_doc_handler>(), METH_FASTCALL | METH_KEYWORDS,
     "setup_doc_handler()\n--\n\n"},
    {"_xq_doc_handler_configure", as_method<xq_doc_handler_configure>(),
     METH_FASTCALL | METH_KEYWORDS,
     "_xq_doc_handler_configure(handler, name, value)\n--\n\n"
     "\n    Call xq_doc_handler_configure(). Raises Python exception on error.\n    "},
    {"_xq_doc_handler_enable", as_method<xq_doc_handler_enable>(), METH_FASTCALL | METH_KEYWORDS,
     "_xq_doc_handler_enable(locale)\n--\n\n"
     "\n    Call xq_doc_handler_enable(). Raises Python exception on error.\n    "},
    {"_get_ctx", as_method<get_ctx>(), METH_FASTCALL | METH_KEYWORDS,
     "_get_ctx()\n--\n\n"
     "\n    Returns C++ bindings' context for current thread as a `ctypes.c_void_p`.\n    "},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Initialisation

// The interpreter's extension interface version that the module is built for.
constexpr int kInterfaceVersion = 1013;
static_assert(PYTHON_API_VERSION == kInterfaceVersion, "plume is built for CPython 3.10");

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "plume",  // replaced by the full dotted name when imported from a package
    nullptr,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// An absolute import, as the statement `import <name>` in the module makes it.
OwnedRef import_by_statement(PyObject* name, PyObject* globals)
{
    OwnedRef import = OwnedRef::borrow(PyDict_GetItemWithError(builtins_dict, names.dunder_import));
    if (!import) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return {};
    }
    OwnedRef level = OwnedRef::steal(PyLong_FromLong(0));
    if (!level) {
        return {};
    }
    return call(import.get(), name, globals, Py_None, Py_None, level.get());
}

bool bind_import(PyObject* globals, PyObject* name, OwnedRef imported)
{
    return imported && PyDict_SetItem(globals, name, imported.get()) == 0;
}

// Imports a standard module by name, binds it as a global and keeps it in
// `slot` for the functions' direct use.
bool import_standard_module(PyObject* globals, const char* name, PyObject*& slot)
{
    OwnedRef imported = OwnedRef::steal(PyImport_ImportModule(name));
    if (!imported || PyDict_SetItemString(globals, name, imported.get()) < 0) {
        return false;
    }
    Py_XSETREF(slot, imported.release());
    return true;
}

bool populate_module(PyObject* module)
{
    PyObject* globals = PyModule_GetDict(module);
    if (!bind_import(globals, names.folioscope, import_by_statement(names.folioscope, globals))) {
        return false;
    }
    if (!import_standard_module(globals, "ctypes", ctypes_module) ||
        !import_standard_module(globals, "os", os_module)) {
        return false;
    }
    if (!bind_import(globals, names.platform, import_by_statement(names.platform, globals))) {
        return false;
    }
    if (PyDict_SetItem(globals, names.g_xqdochandler, Py_None) < 0 ||
        PyDict_SetItem(globals, names.g_handler, Py_None) < 0) {
        return false;
    }
    OwnedRef module_name = OwnedRef::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        return false;
    }
    for (PyMethodDef* def = module_functions; def->ml_name; ++def) {
        OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
        if (!function || PyDict_SetItemString(globals, def->ml_name, function.get()) < 0) {
            return false;
        }
    }
    return true;
}

// Runs the module body; when it fails, takes the module out of sys.modules
// again and leaves the body's own exception set.
bool run_module_body(PyObject* module, PyObject* name)
{
    if (populate_module(module)) {
        return true;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject_DelItem(PyImport_GetModuleDict(), name) < 0) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
    return false;
}

// Gives the module a __spec__ that marks it as initialising, so that an
// import of it on another thread waits for this one to end instead of taking
// the partly built module. The import system sets the real spec afterwards.
bool mark_initializing(PyObject* module, PyObject* name)
{
    // The import system's own bootstrap module, always loaded; taken from
    // sys.modules so that no import hook sees an import of it.
    OwnedRef bootstrap = OwnedRef::steal(PyImport_GetModule(names.frozen_importlib));
    if (!bootstrap) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "_frozen_importlib not loaded");
        }
        return false;
    }
    OwnedRef spec_type = get_attr(bootstrap.get(), names.module_spec);
    if (!spec_type) {
        return false;
    }
    OwnedRef spec = call(spec_type.get(), name, Py_None);
    return spec && PyObject_SetAttr(spec.get(), names.initializing, Py_True) == 0 &&
           PyObject_SetAttr(module, names.dunder_spec, spec.get()) == 0;
}

PyObject* create_module()
{
    // The import system names the module it is loading; keep a copy of that
    // full name, since the definition refers to it for the life of the process.
    if (_Py_PackageContext && std::strcmp(_Py_PackageContext, module_def.m_name) != 0) {
        char* full_name = strdup(_Py_PackageContext);
        if (!full_name) {
            return PyErr_NoMemory();
        }
        module_def.m_name = full_name;
    }
    if (init_process_state() < 0) {
        return nullptr;
    }
    OwnedRef module = OwnedRef::steal(PyModule_Create2(&module_def, kInterfaceVersion));
    if (!module) {
        return nullptr;
    }
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString(module_def.m_name));
    if (!name || !mark_initializing(module.get(), name.get()) ||
        PyObject_SetItem(PyImport_GetModuleDict(), name.get(), module.get()) < 0 ||
        !run_module_body(module.get(), name.get())) {
        return nullptr;
    }
    return module.release();
}

}  // namespace

PyMODINIT_FUNC PyInit_plume(void)
{
    return create_module();
}

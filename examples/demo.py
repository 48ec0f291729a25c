"""Sets up plume's document handler from two threads and shows the result."""
import ctypes
import threading

import plume


def setup_on_worker_thread():
    failures = []

    def run():
        try:
            plume.setup_doc_handler()
        except Exception as exc:  # reported on the main thread
            failures.append(exc)

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    if failures:
        raise failures[0]


def main():
    plume.setup_doc_handler()
    print("main thread: set up; its context is", hex(plume._get_ctx().value))
    setup_on_worker_thread()
    print("worker thread: set up again with its own context")

    library = plume.g_xqdochandler
    library.xq_doc_handler_context.restype = ctypes.c_void_p
    setting = ctypes.c_int()
    if library.xq_doc_handler_setting(plume.g_handler, 1, ctypes.byref(setting)) != 0:
        raise SystemExit("the handler plume keeps is unknown to the library")
    print("handlers enabled:", library.xq_doc_handler_count())
    print("handler", hex(plume.g_handler.value), "enabled on context",
          hex(library.xq_doc_handler_context(plume.g_handler)))
    print("setting 1 of the handler:", setting.value)

    try:
        plume._xq_doc_handler_configure(plume.g_handler, 99, 0)
    except Exception as exc:
        print("a failing library call raises:", exc)


if __name__ == "__main__":
    main()

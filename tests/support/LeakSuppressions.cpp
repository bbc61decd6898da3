// What the address build's leak check must leave alone: memory that code outside this project
// allocates and never frees, which nothing here can free for it. Linked into every test
// executable, so that the address build passes its own suite as it comes; each entry says why
// it is there. Only libjack's are here: what a test's own use of a library leaks is for the
// test to avoid (the format suite has each LV2 hosting world load its folders once, for one).

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALE_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CORVALE_LEAK_CHECKED 1
#endif

#if defined(CORVALE_LEAK_CHECKED)
extern "C" const char* __lsan_default_suppressions()
{
    return
        // libjack keeps allocations for the life of the process (its client and shared-memory
        // bookkeeping) and does not free them at exit.
        "leak:libjack.so\n";
}
#endif

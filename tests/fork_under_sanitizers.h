// Whether a forked child of a busy multithreaded test may wait for ever in
// the sanitizer's own allocator: clang 14's AddressSanitizer does not lock
// its allocator across fork, so a child whose parent had a thread inside it
// at that instant (a thread starting, an encoder at work) waits there at
// its next allocation of that size (seen: a child's new thread asleep in
// SizeClassAllocator64::GetFromAllocator). The fork tests are left out
// there; the release, valgrind and ThreadSanitizer trees run them.
#ifndef SPINDREL_TESTS_FORK_UNDER_SANITIZERS_H
#define SPINDREL_TESTS_FORK_UNDER_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define FORK_CHILD_MAY_HANG_IN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FORK_CHILD_MAY_HANG_IN_ALLOCATOR 1
#endif
#endif
#ifndef FORK_CHILD_MAY_HANG_IN_ALLOCATOR
#define FORK_CHILD_MAY_HANG_IN_ALLOCATOR 0
#endif

#define FORK_SKIP_UNDER_ADDRESS_SANITIZER()                                                   \
    do {                                                                                      \
        if (FORK_CHILD_MAY_HANG_IN_ALLOCATOR)                                                 \
            GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while the parent's " \
                            "threads allocate";                                               \
    } while (0)

#endif

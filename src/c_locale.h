/*
 * The C locale object, shared by the exports and the engine's threads. It
 * belongs to no caller: every user includes this leaf, and the one object
 * (a C++17 inline variable, one for the whole library) is made on first use
 * and never freed.
 */
#ifndef SPINDREL_C_LOCALE_H
#define SPINDREL_C_LOCALE_H

#include <locale.h>

/* The first caller to store it wins without a lock (a function-local static
 * would take a guard from the C++ runtime, which the library does not link);
 * a loser frees its copy. glibc and musl hand out their built-in C locale
 * here, allocating nothing, so the call does not fail on them; where it does
 * fail (out of memory) nothing is kept, the next call tries again, and the
 * caller runs in the thread's own locale: without a locale object there is
 * no other way to make the C library's "%.3f" print a point. */
inline locale_t g_c_locale;

static inline locale_t c_locale(void)
{
    locale_t c = __atomic_load_n(&g_c_locale, __ATOMIC_ACQUIRE);
    if (c)
        return c;
    locale_t made = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    if (!made)
        return (locale_t)0;
    locale_t held = (locale_t)0;
    if (__atomic_compare_exchange_n(&g_c_locale, &held, made, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return made;
    freelocale(made);
    return held;
}

#endif /* SPINDREL_C_LOCALE_H */

/* Text the tools print: JSON strings that are always valid UTF-8, and
 * terminal lines cut by display columns at whole characters. Shared by
 * spindrel-rotate and spindrel-probe. */
#ifndef SPINDREL_TEXT_OUT_H
#define SPINDREL_TEXT_OUT_H

#include <stdio.h>
#include <string.h>

/* The length of the UTF-8 sequence at s (1 to 4), or 0 when the bytes there
 * are not one: a stray continuation byte, an overlong form, a surrogate, a
 * code point past U+10FFFF or a sequence cut short. *cp gets the code
 * point. */
static size_t utf8_sequence(const unsigned char *s, unsigned *cp)
{
    unsigned c = s[0];
    size_t n;
    unsigned min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF)
        n = 2, min = 0x80, c &= 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        n = 3, min = 0x800, c &= 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        n = 4, min = 0x10000, c &= 0x07;
    else
        return 0;
    for (size_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (s[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    *cp = c;
    return n;
}

/* Writes the bytes of text, which are JSON already, with every byte that
 * is not part of a UTF-8 character written as the escape \udcXX instead
 * (the lone surrogate Python's surrogateescape reads back as that byte).
 * Such bytes only ever stand inside the strings of a text, where the
 * escape is valid JSON. */
static void put_json_utf8(FILE *out, const char *text)
{
    const unsigned char *s = (const unsigned char *)text;
    while (*s) {
        unsigned cp;
        size_t n = utf8_sequence(s, &cp);
        if (n == 0) {
            fprintf(out, "\\udc%02x", *s);
            s++;
        } else {
            fwrite(s, 1, n, out);
            s += n;
        }
    }
}

/* Writes s as a JSON string: quote and backslash escaped, control bytes as
 * \u00XX, bytes that are not UTF-8 as \udcXX. */
static void put_json_string(FILE *out, const char *s)
{
    fputc('"', out);
    for (const unsigned char *p = (const unsigned char *)s; *p;) {
        unsigned cp;
        size_t n = utf8_sequence(p, &cp);
        if (n == 0)
            fprintf(out, "\\udc%02x", *p), n = 1;
        else if (*p == '"' || *p == '\\')
            fprintf(out, "\\%c", *p);
        else if (*p < 0x20)
            fprintf(out, "\\u%04x", *p);
        else
            fwrite(p, 1, n, out);
        p += n;
    }
    fputc('"', out);
}

/* Columns a character takes on a terminal: 0 for combining marks, 2 for the
 * wide East Asian ranges and emoji, else 1. */
static int char_columns(unsigned cp)
{
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F) ||
        (cp >= 0xFE00 && cp <= 0xFE0F))
        return 0;
    if ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
        (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
        (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
        (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
        (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD))
        return 2;
    return 1;
}

/* Copies src into dst (cap bytes) as far as it fits in columns display
 * columns, never cutting a character; a byte that is not UTF-8 becomes '?'
 * (one column), a control byte too. Returns the columns used. */
static int cut_to_columns(char *dst, size_t cap, const char *src, int columns)
{
    const unsigned char *s = (const unsigned char *)src;
    size_t len = 0;
    int used = 0;
    while (*s) {
        unsigned cp;
        size_t n = utf8_sequence(s, &cp);
        int w = (n == 0 || cp < 0x20 || cp == 0x7F) ? 1 : char_columns(cp);
        size_t bytes = (n == 0 || cp < 0x20 || cp == 0x7F) ? 1 : n;
        if (used + w > columns || len + bytes + 1 > cap)
            break;
        if (n == 0 || cp < 0x20 || cp == 0x7F)
            dst[len] = '?';
        else
            memcpy(dst + len, s, n);
        len += bytes;
        used += w;
        s += n ? n : 1;
    }
    dst[len] = '\0';
    return used;
}

#endif

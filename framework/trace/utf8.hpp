// UTF-16 to UTF-8 for message texts, without the core library: the text library's conversion
// into memory that trace_free gives back.
#ifndef CF_TRACE_UTF8_HPP
#define CF_TRACE_UTF8_HPP

namespace cf::trace {

// A malloc'd UTF-8 copy of the zero-terminated text; surrogate pairs are joined and a lone
// surrogate becomes U+FFFD. Null for null text or when memory runs out.
char* narrow_copy(const char16_t* text) noexcept;

}  // namespace cf::trace

#endif  // CF_TRACE_UTF8_HPP

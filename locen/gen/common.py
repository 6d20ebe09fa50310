"""Helpers shared by the generators of the English resource set."""


def rc_quote(text):
    """A text as a resource-script string literal (UTF-8; quotes doubled, escapes written out)."""
    out = []
    for ch in text:
        if ch == '"':
            out.append('""')
        elif ch == '\\':
            out.append('\\\\')
        elif ch == '\n':
            out.append('\\n')
        elif ch == '\r':
            out.append('\\r')
        elif ch == '\t':
            out.append('\\t')
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


def title_case(text):
    small = {'a', 'an', 'the', 'of', 'to', 'in', 'on', 'for', 'and', 'or', 'from', 'with', 'by'}
    words = text.split(' ')
    return ' '.join(w if (i and w in small) else w[:1].upper() + w[1:] for i, w in enumerate(words))


def sentence(text):
    return text[:1].upper() + text[1:]

"""A small flow layout for dialog templates: rows of controls, top to bottom, in dialog units.

A row is one of the tuples made by the helpers below; render() turns a dialog's rows into the
lines of a DIALOGEX statement.
"""
from common import rc_quote

MARGIN = 7
LABEL_W = 64
ROW_GAP = 4
BUTTON_W = 50
BUTTON_H = 14
ROW_ITEM_MAX_W = 90
BROWSER_CLASS = '{8856F961-340A-11D0-A96B-00C04FD705A2}'


# --- Rows ----------------------------------------------------------------------------------

def text(t, h=10):
    return ('text', t, h)


def field(label, kind='edit'):
    return ('field', label, kind)


def check(t):
    return ('check', t)


def radios(*texts):
    return ('radios', texts)


def group(title, *rows):
    return ('group', title, rows)


def box(kind, h, title='', width=None):
    """A control filling the width (or the given width from the left edge): list, listview, tree,
    rich, memo, browser, progress, picture."""
    return ('box', kind, h, title, width)


def link(t):
    return ('link', t)


def buttons(*names, left=()):
    return ('buttons', names, left)


def row(*items):
    """Several push buttons or check boxes side by side: ('push', text) or ('check', text)."""
    return ('row', items)


# --- Rendering ---------------------------------------------------------------------------------

class _Ids:
    def __init__(self):
        self.next = 1001

    def take(self):
        n = self.next
        self.next += 1
        return n


def _button_id(name, ids):
    return {'OK': 'IDOK', 'Cancel': 'IDCANCEL', 'Close': 'IDCANCEL'}.get(name) or str(ids.take())


def _render_rows(rows, x, y, w, ids, out):
    for r in rows:
        kind = r[0]
        if kind == 'text':
            out.append('    LTEXT %s, IDC_STATIC, %d, %d, %d, %d' % (rc_quote(r[1]), x, y, w, r[2]))
            y += r[2] + ROW_GAP
        elif kind == 'link':
            out.append('    LTEXT %s, %d, %d, %d, %d, 10, SS_NOTIFY' % (rc_quote(r[1]), ids.take(), x, y, w))
            y += 10 + ROW_GAP
        elif kind == 'field':
            label, fk = r[1], r[2]
            out.append('    LTEXT %s, IDC_STATIC, %d, %d, %d, 8' % (rc_quote(label), x, y + 2, LABEL_W - 4))
            fx, fw = x + LABEL_W, w - LABEL_W
            cid = ids.take()
            if fk == 'edit':
                out.append('    EDITTEXT %d, %d, %d, %d, 12, ES_AUTOHSCROLL' % (cid, fx, y, fw))
            elif fk == 'password':
                out.append('    EDITTEXT %d, %d, %d, %d, 12, ES_PASSWORD | ES_AUTOHSCROLL' % (cid, fx, y, fw))
            elif fk == 'number':
                out.append('    EDITTEXT %d, %d, %d, %d, 12, ES_NUMBER' % (cid, fx, y, min(fw, 60)))
            elif fk == 'combo':
                out.append('    COMBOBOX %d, %d, %d, %d, 80, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP'
                           % (cid, fx, y, fw))
            elif fk == 'date':
                out.append('    CONTROL "", %d, "SysDateTimePick32", WS_TABSTOP, %d, %d, %d, 12' % (cid, fx, y, min(fw, 90)))
            elif fk == 'time':
                out.append('    CONTROL "", %d, "SysDateTimePick32", DTS_TIMEFORMAT | WS_TABSTOP, %d, %d, %d, 12'
                           % (cid, fx, y, min(fw, 70)))
            elif fk == 'slider':
                out.append('    CONTROL "", %d, "msctls_trackbar32", TBS_NOTICKS | WS_TABSTOP, %d, %d, %d, 12'
                           % (cid, fx, y, fw))
            elif fk == 'browse':
                out.append('    EDITTEXT %d, %d, %d, %d, 12, ES_AUTOHSCROLL' % (cid, fx, y, fw - BUTTON_W - 4))
                out.append('    PUSHBUTTON "Browse...", %d, %d, %d, %d, %d'
                           % (ids.take(), fx + fw - BUTTON_W, y - 1, BUTTON_W, BUTTON_H))
            else:
                raise ValueError(fk)
            y += 12 + ROW_GAP
        elif kind == 'check':
            out.append('    CONTROL %s, %d, "Button", BS_AUTOCHECKBOX | WS_TABSTOP, %d, %d, %d, 10'
                       % (rc_quote(r[1]), ids.take(), x, y, w))
            y += 10 + ROW_GAP
        elif kind == 'radios':
            for i, t in enumerate(r[1]):
                style = 'BS_AUTORADIOBUTTON' + (' | WS_GROUP | WS_TABSTOP' if i == 0 else '')
                out.append('    CONTROL %s, %d, "Button", %s, %d, %d, %d, 10' % (rc_quote(t), ids.take(), style, x, y, w))
                y += 10 + ROW_GAP
        elif kind == 'group':
            top = y
            inner = []
            y = _render_rows(r[2], x + 6, y + 11, w - 12, ids, inner)
            out.append('    GROUPBOX %s, IDC_STATIC, %d, %d, %d, %d' % (rc_quote(r[1]), x, top, w, y - top + 2))
            out.extend(inner)
            y += 2 + ROW_GAP
        elif kind == 'box':
            bk, h, title = r[1], r[2], r[3]
            full, w = w, r[4] or w
            cid = ids.take()
            if bk == 'list':
                out.append('    LISTBOX %d, %d, %d, %d, %d, LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_TABSTOP'
                           % (cid, x, y, w, h))
            elif bk == 'listview':
                out.append('    CONTROL "", %d, "SysListView32", LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER | WS_TABSTOP, '
                           '%d, %d, %d, %d' % (cid, x, y, w, h))
            elif bk == 'tree':
                out.append('    CONTROL "", %d, "SysTreeView32", TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT | '
                           'WS_BORDER | WS_TABSTOP, %d, %d, %d, %d' % (cid, x, y, w, h))
            elif bk == 'rich':
                out.append('    CONTROL %s, %d, "RichEdit20W", ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | '
                           'WS_VSCROLL | WS_TABSTOP, %d, %d, %d, %d' % (rc_quote(title), cid, x, y, w, h))
            elif bk == 'input':
                out.append('    CONTROL "", %d, "RichEdit20W", ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | '
                           'WS_VSCROLL | WS_TABSTOP, %d, %d, %d, %d' % (cid, x, y, w, h))
            elif bk == 'memo':
                out.append('    EDITTEXT %d, %d, %d, %d, %d, ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL'
                           % (cid, x, y, w, h))
            elif bk == 'browser':
                out.append('    CONTROL "", %d, %s, WS_TABSTOP, %d, %d, %d, %d' % (cid, rc_quote(BROWSER_CLASS), x, y, w, h))
            elif bk == 'progress':
                out.append('    CONTROL "", %d, "msctls_progress32", PBS_SMOOTH | WS_BORDER, %d, %d, %d, %d' % (cid, x, y, w, h))
            elif bk == 'picture':
                out.append('    CONTROL %s, %d, "Static", SS_BITMAP, %d, %d, %d, %d' % (title or '""', cid, x, y, w, h))
            elif bk == 'line':
                out.append('    CONTROL "", IDC_STATIC, "Static", SS_ETCHEDHORZ, %d, %d, %d, 1' % (x, y, w))
            else:
                raise ValueError(bk)
            w = full
            y += h + ROW_GAP
        elif kind == 'row':
            items = r[1]
            # Side by side from the left, each as wide as a fair share but no wider than a button
            # needs to be.
            iw = min((w - 4 * (len(items) - 1)) // len(items), ROW_ITEM_MAX_W)
            for i, (ik, t) in enumerate(items):
                ix = x + i * (iw + 4)
                if ik == 'push':
                    out.append('    PUSHBUTTON %s, %d, %d, %d, %d, %d' % (rc_quote(t), ids.take(), ix, y, iw, BUTTON_H))
                else:
                    out.append('    CONTROL %s, %d, "Button", BS_AUTOCHECKBOX | WS_TABSTOP, %d, %d, %d, 10'
                               % (rc_quote(t), ids.take(), ix, y + 2, iw))
            y += BUTTON_H + ROW_GAP
        elif kind == 'buttons':
            names, left = r[1], r[2]
            bx = x + w - len(names) * (BUTTON_W + 4) + 4
            for i, n in enumerate(names):
                verb = 'DEFPUSHBUTTON' if i == 0 else 'PUSHBUTTON'
                out.append('    %s %s, %s, %d, %d, %d, %d' % (verb, rc_quote(n), _button_id(n, ids),
                                                              bx + i * (BUTTON_W + 4), y + 3, BUTTON_W, BUTTON_H))
            for i, n in enumerate(left):
                out.append('    PUSHBUTTON %s, %d, %d, %d, %d, %d' % (rc_quote(n), ids.take(), x + i * (BUTTON_W + 4),
                                                                    y + 3, BUTTON_W, BUTTON_H))
            y += BUTTON_H + 3 + ROW_GAP
        else:
            raise ValueError(kind)
    return y


STYLE_MODAL = 'DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU'
STYLE_CHILD = 'DS_SETFONT | DS_CONTROL | WS_CHILD'
STYLE_POPUP = 'DS_SETFONT | WS_POPUP | WS_BORDER'


def render(ident, caption, font, width, rows, style=STYLE_MODAL, height=None):
    """The lines of one DIALOGEX statement. font is (points, face)."""
    body = []
    y = _render_rows(rows, MARGIN, MARGIN, width - 2 * MARGIN, _Ids(), body)
    h = height if height is not None else y + MARGIN - ROW_GAP
    lines = ['%s DIALOGEX 0, 0, %d, %d' % (ident, width, h), 'STYLE ' + style]
    if caption is not None:
        lines.append('CAPTION ' + rc_quote(caption))
    charset = 0x86 if font[1] in ('宋体', '微软雅黑') else 1
    lines.append('FONT %d, %s, 400, 0, 0x%X' % (font[0], rc_quote(font[1]), charset))
    lines.append('BEGIN')
    lines.extend(body)
    lines.append('END')
    return lines, h

"""Toolbars and the images of the English resource set: toolbar strips with one drawn button
image per command, pictures, the application icon and the cursors. All 16 colours."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'tools'))
import resimages  # noqa: E402
import commands  # noqa: E402

GREY, WHITE, BLACK, DARK = 7, 15, 0, 8
SEP = None

# id: (button width, height, commands in order, None for a separator)
TOOLBARS = {
    133: (16, 15, ['start_chat', 'send_file', 'send_image', 'screenshot', 'emoticons', 'font_settings', 'shake',
                   'audio_session', 'video_session', 'send_sms', 'chat_history', SEP, 'create_group', 'start_multichat',
                   'create_meeting', 'broadcast', 'message_center', 'notes', 'personal_alarm', 'time_card', 'org_view',
                   'find_contact', 'add_contact', 'view_vcard', 'edit_my_vcard', 'network_detect', 'settings', 'skin',
                   'mute_sounds', 'lock', 'help_topics']),
    303: (30, 30, ['new_send_file', SEP, 'cancel_transfer', 'send_folder', 'pause_transfer', SEP, 'open_received_folder',
                   SEP, 'transfer_settings']),
    518: (30, 30, ['meeting_invite', 'meeting_mute', 'meeting_camera', SEP, 'meeting_share_screen', 'meeting_leave']),
    530: (31, 23, ['note_new']),
    531: (31, 23, ['note_new', 'note_delete', 'note_print', 'today_note', 'plan_new', 'note_alarm', 'personal_alarm',
                   'note_attach', SEP, 'copy', 'cut', 'paste', 'select_all', 'search_history', 'refresh', 'settings',
                   'help_topics']),
    532: (31, 23, ['note_bold', 'note_italic', 'note_underline', 'note_color', 'note_font', 'note_attach']),
    874: (31, 30, ['start_chat', 'send_file', 'send_image', 'screenshot', 'emoticons', 'font_settings', 'shake',
                   'audio_session', 'video_session', 'send_sms', 'chat_history', 'create_group', 'start_multichat',
                   'create_meeting', 'broadcast', 'message_center', 'notes', 'personal_alarm', 'time_card', 'org_view',
                   'find_contact', 'add_contact', 'view_vcard', 'edit_my_vcard', 'network_detect', 'settings', 'skin',
                   'mute_sounds', 'lock', 'document_assistant', 'download_records']),
    895: (16, 15, ['msg_center_reply', 'forward_message', 'mark_read', 'mark_all_read', SEP, 'msg_center_delete',
                   'msg_center_export', 'type_all', 'type_text', 'type_file', 'type_image', SEP, 'sms_send_now',
                   'sms_send_later', 'sms_resend', 'sms_delete', 'sms_contacts', 'sms_templates', 'sms_signature', SEP,
                   'share_upload', 'share_download', 'share_delete', 'file_share_lan', 'file_share_stop', 'file_open',
                   'file_open_folder', 'file_accept', 'file_reject', SEP, 'channel_open', 'channel_subscribe',
                   'channel_unsubscribe', 'record_new', 'record_play', 'record_stop', 'record_send', 'refresh', 'copy',
                   'paste', 'help_topics']),
    896: (31, 23, ['note_bold', 'note_italic', 'note_bullets', 'note_underline', 'note_align', 'note_attach']),
    6191: (16, 15, ['copy', 'cut', 'paste', 'select_all', 'clear_screen', 'emoticons', 'font_settings', 'screenshot',
                    'send_image', 'send_file', 'shake', 'chat_history', 'audio_session', 'video_session', 'send_sms',
                    'view_vcard', 'refresh']),
}

_COLOURS = [1, 2, 3, 4, 5, 6, 9, 10, 12, 13, 14]


def _glyph(cid, w, h):
    """One button image: a shape and a colour chosen by the command, so each command keeps its
    picture wherever it appears."""
    img = [[GREY] * w for _ in range(h)]
    colour = _COLOURS[(cid // 7) % len(_COLOURS)]
    shape = cid % 7
    cx, cy = (w - 1) / 2, (h - 1) / 2
    r = min(w, h) * 0.38
    for y in range(h):
        for x in range(w):
            dx, dy = x - cx, y - cy
            inside = {
                0: dx * dx + dy * dy <= r * r,                       # disc
                1: abs(dx) <= r and abs(dy) <= r,                     # square
                2: abs(dx) <= r and dy <= r and dy >= -r + 2 * abs(dx) * 0.9 - r * 0.2,  # triangle
                3: abs(dx) <= r * 0.3 or abs(dy) <= r * 0.3,          # plus
                4: abs(abs(dx) - abs(dy)) <= 1.2 and abs(dx) <= r,    # cross
                5: abs(dx) + abs(dy) <= r,                            # diamond
                6: abs(dx) <= r and (int(dy + r) // 3) % 2 == 0 and abs(dy) <= r,  # bars
            }[shape]
            if inside:
                img[y][x] = colour
    # A dark outline at the edge of the shape.
    for y in range(h):
        for x in range(w):
            if img[y][x] == colour:
                for nx, ny in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                    if 0 <= nx < w and 0 <= ny < h and img[ny][nx] == GREY:
                        img[ny][nx] = DARK
    return img


def _strip(cids, w, h):
    rows = [[] for _ in range(h)]
    for cid in cids:
        g = _glyph(cid, w, h)
        for y in range(h):
            rows[y] += g[y]
    return rows


def _picture(w, h, draw):
    img = [[WHITE] * w for _ in range(h)]
    draw(img, w, h)
    return img


def _head(img, w, h):
    for y in range(h):
        for x in range(w):
            dx, dy = x - w / 2, y - h * 0.38
            if dx * dx + dy * dy <= (w * 0.2) ** 2:
                img[y][x] = 12
            ex, ey = x - w / 2, y - h * 1.0
            if ex * ex / (w * 0.42) ** 2 + ey * ey / (h * 0.45) ** 2 <= 1:
                img[y][x] = 4


def _banner(img, w, h):
    for y in range(h):
        for x in range(w):
            img[y][x] = 4 if y < h * 0.6 else 12 if y < h * 0.7 else WHITE
    for y in range(int(h * 0.2), int(h * 0.45)):
        for x in range(int(w * 0.4), int(w * 0.6)):
            img[y][x] = WHITE


def _clock(img, w, h):
    for y in range(h):
        for x in range(w):
            dx, dy = x - w / 2, y - h / 2
            d = dx * dx + dy * dy
            if d <= (w * 0.45) ** 2:
                img[y][x] = 14 if d >= (w * 0.38) ** 2 else WHITE
    for y in range(int(h * 0.2), int(h / 2) + 1):
        img[y][w // 2] = BLACK
    for x in range(w // 2, int(w * 0.72)):
        img[h // 2][x] = BLACK


def _status_strip(size, count):
    colours = [10, 11, 11, 13, 11, 9, 12, 8]
    rows = [[] for _ in range(size)]
    for i in range(count):
        g = _glyph(0, size, size)
        g = [[colours[i % len(colours)] if v not in (GREY, DARK) else v for v in row] for row in g]
        for y in range(size):
            rows[y] += g[y]
    return rows


def _file_types(size, kinds):
    rows = [[] for _ in range(size)]
    for i in range(kinds):
        g = [[WHITE if 2 <= x < size - 3 and 1 <= y < size - 1 else GREY for x in range(size)] for y in range(size)]
        for y in range(size // 2, size // 2 + 3):
            for x in range(3, size - 4):
                g[y][x] = _COLOURS[i % len(_COLOURS)]
        for y in range(size):
            rows[y] += g[y]
    return rows


PICTURES = {
    132: lambda: _picture(186, 90, _banner),                 # the sign-in page's banner
    149: lambda: _picture(40, 40, _head),                    # the default head photo
    848: lambda: _status_strip(16, 8),                       # status marks, small
    849: lambda: _status_strip(20, 8),                       # status marks, large
    850: lambda: _picture(32, 32, _head),                    # the head photo of a group member
    873: lambda: _picture(64, 64, _banner),                  # the product mark
    897: lambda: _file_types(16, 10),                        # file-type marks
    940: lambda: _picture(32, 32, _clock),                   # the alarm picture
    6034: lambda: _picture(48, 48, _clock),                  # the time card picture
}


def _arrow(size, colour=BLACK):
    img = [[0] * size for _ in range(size)]
    mask = [[1] * size for _ in range(size)]
    for y in range(size * 2 // 3):
        for x in range(0, y // 2 + 1):
            img[y][x] = WHITE if 0 < x < y // 2 and y < size * 2 // 3 - 1 else colour
            mask[y][x] = 0
    return img, mask


def _hand(size):
    img = [[0] * size for _ in range(size)]
    mask = [[1] * size for _ in range(size)]
    for y in range(size // 8, size * 7 // 8):
        for x in range(size // 3, size * 2 // 3 if y > size // 3 else size // 3 + size // 8):
            edge = x in (size // 3,) or y in (size // 8, size * 7 // 8 - 1)
            img[y][x] = BLACK if edge else WHITE
            mask[y][x] = 0
    return img, mask


def _resize(size, horizontal):
    img = [[0] * size for _ in range(size)]
    mask = [[1] * size for _ in range(size)]
    mid = size // 2
    for i in range(size // 8, size - size // 8):
        for t in range(-1, 2):
            x, y = (i, mid + t) if horizontal else (mid + t, i)
            img[y][x] = BLACK
            mask[y][x] = 0
    return img, mask


def _with_mark(base, colour):
    img, mask = base
    size = len(img)
    for y in range(size - size // 4, size - 1):
        for x in range(size - size // 4, size - 1):
            img[y][x] = colour
            mask[y][x] = 0
    return img, mask


# id: list of (image, mask, hot spot); eight images in all.
CURSORS = {
    180: [_arrow(32) + ((0, 0),), _arrow(16) + ((0, 0),)],          # dragging
    242: [_hand(32) + ((12, 4),)],                                  # the hand over links
    243: [_with_mark(_arrow(32), 10) + ((0, 0),)],                  # dragging to copy
    954: [_resize(32, True) + ((16, 16),)],                         # resizing across
    955: [_resize(32, False) + ((16, 16),)],                        # resizing up and down
    6105: [_with_mark(_arrow(32), 9) + ((0, 0),), _with_mark(_arrow(16), 9) + ((0, 0),)],  # dropping is refused
}


def _app_icon(size):
    img = [[0] * size for _ in range(size)]
    mask = [[1] * size for _ in range(size)]
    for y in range(size):
        for x in range(size):
            dx, dy = x - (size - 1) / 2, y - (size - 1) / 2
            if dx * dx + dy * dy <= (size * 0.47) ** 2:
                img[y][x] = 4
                mask[y][x] = 0
                if abs(dy + dx * 0.0) <= size * 0.1 and abs(dx) <= size * 0.28:
                    img[y][x] = WHITE
    return img, mask


def toolbar_lines():
    ids = commands.by_key()
    lines = []
    for tid in sorted(TOOLBARS):
        w, h, keys = TOOLBARS[tid]
        cids = [0 if k is SEP else ids[k] for k in keys]
        lines.append('%d 241 { 1, %d, %d, %d, %s }' % (tid, w, h, len(cids), ', '.join(str(c) for c in cids)))
        lines.append('%d BITMAP "toolbar_%d.bmp"' % (tid, tid))
    return lines


def picture_lines():
    lines = ['%d BITMAP "picture_%d.bmp"' % (pid, pid) for pid in sorted(PICTURES)]
    # Cursors first, so that their images take the numbers 1 to 8.
    lines += ['%d CURSOR "cursor_%d.cur"' % (cid, cid) for cid in sorted(CURSORS)]
    lines.append('128 ICON "app.ico"')
    return lines


def write_files(out):
    ids = commands.by_key()
    for tid, (w, h, keys) in TOOLBARS.items():
        cids = [ids[k] for k in keys if k is not SEP]
        resimages.write_bmp(os.path.join(out, 'toolbar_%d.bmp' % tid), _strip(cids, w, h))
    for pid, make in PICTURES.items():
        resimages.write_bmp(os.path.join(out, 'picture_%d.bmp' % pid), make())
    for cid, images in CURSORS.items():
        resimages.write_cur(os.path.join(out, 'cursor_%d.cur' % cid), images)
    resimages.write_ico(os.path.join(out, 'app.ico'), [_app_icon(s) for s in (16, 24, 32, 48)])

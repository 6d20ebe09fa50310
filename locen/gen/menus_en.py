"""The English menus. Pop-up menus carry one top-level item whose text is only the client's
internal label; the items beneath it are what the user sees."""
from common import rc_quote
import commands

SEP = None

_FILE = ('file', ['sign_in', 'sign_out', 'switch_account', SEP, 'exit'])
_OPERATION = ('Operation', ['find_contact', 'add_contact', 'create_group', 'start_multichat', SEP, 'send_file', 'send_sms',
                            'broadcast', SEP, 'message_center'])
_TOOLS = ('Tools ', ['chat_history', 'notes', 'screenshot', 'network_detect', SEP, 'settings', 'language'])
_HELP = ('Help', ['help_topics', 'check_update', 'feedback', SEP, 'about'])


def _bar(file_word='File'):
    return [(file_word, _FILE[1]), _OPERATION, _TOOLS, _HELP]


_STATUS = ['status_online', 'status_leave', 'status_away', 'status_meeting', 'status_dining', 'status_busy', SEP,
           'status_offline', SEP, 'status_reply']

# id: list of (top-level text, items); an item is a command key, SEP, or (text, items) for a sub-menu.
MENUS = {
    128: [('MainMenuPop', ['open_main', SEP, ('Status', _STATUS), SEP, 'sign_in', 'settings', SEP, 'exit']),
          ('File', _FILE[1]), _OPERATION, _TOOLS, _HELP],
    141: [('POP_INDIVIDUAL', ['start_chat', 'send_file', 'send_sms', 'audio_session', 'video_session', SEP, 'view_vcard',
                              'chat_history', SEP, 'move_to_group', 'delete_contact'])],
    142: [('POP_GROUP', ['start_chat', 'group_members', 'shared_files', 'chat_history', SEP, 'group_settings',
                         'leave_group', 'dissolve_group', 'transfer_group'])],
    143: [('POP_FRESH', ['refresh', 'org_refresh'])],
    144: [('POP_CUSTOM_GROUP', ['custom_group_new', 'custom_group_rename', 'custom_group_delete', SEP, 'sort_by_name',
                                'sort_by_status', 'show_offline'])],
    145: [('POP_CUSTOM_INDIVIDUAL', ['start_chat', 'view_vcard', SEP, 'move_to_group', 'buddy_block', 'delete_contact'])],
    157: [('_Multi_Chat_', ['muc_invite', 'muc_to_group', SEP, 'muc_leave']),
          ('_List_Pop_', ['start_chat', 'view_vcard', 'add_contact'])],
    158: [('_NetMeeting_', ['netmeeting_start', 'netmeeting_stop'])],
    159: [('_Create_Group_', ['create_group', 'start_multichat', 'create_meeting'])],
    179: [('_TRAYICONMENU_', ['open_main', SEP, ('Status', _STATUS), 'mute_sounds', 'lock', SEP, 'settings', 'about',
                              SEP, 'exit'])],
    222: [('_POP_STATUS_', _STATUS)],
    223: [('POP_MSG', ['copy', 'cut', 'paste', 'select_all', SEP, 'forward_message', 'delete_message', SEP, 'clear_screen'])],
    534: [('_Worklog_Edit_', ['today_new', 'worklog_edit', 'worklog_delete'])],
    540: [('_Affair_', ['affair_new', 'affair_done', 'affair_delete'])],
    541: _bar('file'), 888: _bar('file'), 890: _bar('file'), 894: _bar('file'), 895: _bar('file'), 896: _bar('file'),
    6102: _bar('file'),
    887: [('ChatRight', ['view_vcard', 'chat_history', 'shared_files']),
          ('ChatSet', ['chat_set_top', 'chat_set_sound', 'font_settings']),
          ('ChatUCSet', ['audio_video_settings', 'file_transfer_settings']),
          ('CharKey', ['chat_key_enter', 'chat_key_ctrl_enter'])],
    889: _bar('File'),
    891: [('_Affair_', ['affair_new', 'affair_done', SEP, 'affair_delete'])],
    892: [('POP_MSG_CENTER', ['msg_center_reply', 'forward_message', SEP, 'mark_read', 'mark_all_read', SEP,
                              'msg_center_export', 'msg_center_delete'])],
    893: [('POP_MSG_LAST', ['msg_last_open', 'msg_last_clear'])],
    897: [('FileRecv', ['file_accept', 'file_save_as', 'file_reject', SEP, 'file_open', 'file_open_folder'])],
    898: [('POP_CORP', ['corp_view', 'corp_contacts', 'enterprise_open_staff'])],
    6020: [('POP_BUDDY', ['start_chat', 'view_vcard', 'buddy_add_custom', SEP, 'buddy_block', 'buddy_unblock'])],
    6043: [('_Today_', ['today_note', 'today_new', 'plan_new', 'note_alarm'])],
    6103: [('POP_UNGROUP', ['ungroup_add', 'start_chat', 'buddy_block'])],
    6104: [('_Snap_', ['screenshot', 'screenshot_hide'])],
    6130: [('POP_ORG', ['start_chat', 'view_vcard', 'send_sms', SEP, 'org_refresh'])],
    6153: [('POP_PERSON', ['start_chat', 'person_call', 'person_mail', 'view_vcard'])],
    6157: [('Channel_Item', ['channel_open', 'channel_subscribe', 'channel_unsubscribe'])],
    6158: [('_Darg_', ['drag_copy', 'drag_move', SEP, 'drag_cancel'])],
    6169: [('_menu_pop_up_', ['popup_open', 'popup_rename', 'popup_delete', SEP, 'popup_properties'])],
    6174: [('popToolbarFile', ['send_file', 'new_send_file', 'send_folder', 'file_share_lan'])],
    6175: [('popToolbarRecord', ['chat_history', 'search_history', 'export_history', 'delete_history']),
           ('PopToolbarRecordNew', ['record_new', 'record_play', 'record_stop', 'record_send'])],
    6176: [('POP_INDIVIDUAL', ['start_chat', 'send_file', 'view_vcard', SEP, 'recent_remove'])],
    6194: [('File sharing', ['share_upload', 'share_download', 'share_delete', SEP, 'file_share_stop'])],
    6200: [('PopToolBarScreenCappure', ['screenshot', 'screenshot_hide'])],
    6203: [('ChatMenuMore', ['shake', 'send_image', 'emoticons', 'clear_screen'])],
    6205: [('AUTIO', ['audio_session', 'audio_video_settings']), ('VIDEO', ['video_session', 'audio_video_settings'])],
    6209: [('SMSMENU', ['sms_send_now', 'sms_send_later', SEP, 'sms_templates', 'sms_signature'])],
    6212: [('Received message', ['msg_center_reply', 'forward_message', 'mark_read', 'msg_center_delete'])],
    6213: [('SMSOPERT', ['sms_resend', 'sms_delete', 'sms_contacts'])],
    6218: [('MUCTIP', ['muc_invite', 'muc_leave'])],
    6223: [('Main_Create', ['create_group', 'start_multichat', 'create_meeting', 'create_broadcast', 'new_column'])],
    6224: [('POP_INDIVIDUAL', ['start_chat', 'view_vcard']), ('POP_CENTER', ['message_center', 'mark_all_read'])],
    6238: [('type', ['type_all', 'type_text', 'type_file', 'type_image'])],
    33449: [('TOP_MOST', ['top_most'])],
    33459: [('POP_RECENT', ['recent_chat', 'recent_remove', SEP, 'recent_clear'])],
}


def _items(items, ids, names, indent):
    out = []
    pad = '  ' * indent
    for it in items:
        if it is SEP:
            out.append(pad + 'MENUITEM SEPARATOR')
        elif isinstance(it, tuple):
            out.append(pad + 'POPUP ' + rc_quote(it[0]))
            out.append(pad + 'BEGIN')
            out += _items(it[1], ids, names, indent + 1)
            out.append(pad + 'END')
        else:
            text = 'Sign in Zerivud' if it == 'sign_in' else names[it]
            out.append(pad + 'MENUITEM %s, %d' % (rc_quote(text), ids[it]))
    return out


def build():
    ids = commands.by_key()
    names = commands.labels()
    lines = []
    for mid in sorted(MENUS):
        lines.append('%d MENU' % mid)
        lines.append('BEGIN')
        lines += _items(MENUS[mid], ids, names, 1)
        lines.append('END')
        lines.append('')
    return lines

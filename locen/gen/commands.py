"""The client's commands: menu items and toolbar buttons, each with its status-bar prompt and
tooltip ("prompt\\ntooltip") in the command-prompt string range.

Commands are known by a key; ids are fixed here, in the two command ranges, so that menus,
toolbars and the accelerator table refer to the same numbers.
"""

# key: (id, prompt, tooltip). Ids that the toolbars and accelerators fix come first.
_FIXED = {
    'send': (32771, 'Send', 'Send'),
    'send_alt': (32860, 'Send the message', 'Send (Alt+S)'),
    'send_ctrl_enter': (32861, 'Send the message with Ctrl+Enter', 'Send with Ctrl+Enter'),
    'send_enter': (32862, 'Send the message with Enter', 'Send with Enter'),
    'new_line': (32965, 'Start a new line in the message', 'New line'),
    # Toolbar 303: the file-transfer window.
    'new_send_file': (32940, None, None),  # its text is the plain caption "New Send file"
    'send_folder': (32941, 'Send a whole folder to the contact', 'Send folder'),
    'cancel_transfer': (32942, 'Cancel the selected file transfer', 'Cancel transfer'),
    'pause_transfer': (32943, 'Pause the selected file transfer', 'Pause'),
    'open_received_folder': (32945, 'Open the folder of received files', 'Open folder'),
    'transfer_settings': (32961, 'Change the file-transfer settings', 'Transfer settings'),
    # Toolbar 518: the meeting window.
    'meeting_invite': (32953, 'Invite more members to the meeting', 'Invite'),
    'meeting_mute': (32955, 'Turn your microphone on or off', 'Microphone'),
    'meeting_camera': (32957, 'Turn your camera on or off', 'Camera'),
    'meeting_share_screen': (32960, 'Share your screen with the members', 'Share screen'),
    'meeting_leave': (32962, 'Leave the meeting', 'Leave'),
    # Toolbars 530, 532 and 896: notes.
    'note_new': (33007, 'Write a new note', 'New note'),
    'note_bold': (33012, 'Make the selected text bold', 'Bold'),
    'note_italic': (33013, 'Make the selected text italic', 'Italic'),
    'note_underline': (33014, 'Underline the selected text', 'Underline'),
    'note_color': (33015, 'Change the colour of the selected text', 'Text colour'),
    'note_font': (33031, 'Change the font of the selected text', 'Font'),
    'note_attach': (33016, 'Attach a file to the note', 'Attach file'),
    'note_bullets': (33127, 'Start a bulleted list', 'Bullets'),
    'note_align': (33128, 'Change the alignment of the paragraph', 'Alignment'),
}

# Further commands in the order in which they take the free ids.
_MORE = [
    ('sign_in', 'Sign in Zerivud', 'Sign in'),
    ('sign_out', 'Sign out of Zerivud', 'Sign out'),
    ('switch_account', 'Sign in with another account', 'Switch account'),
    ('exit', 'Close Zerivud', 'Exit'),
    ('settings', 'Open the settings', 'Settings'),
    ('help_topics', 'Open the help topics', 'Help'),
    ('about', 'Show the version of Zerivud', 'About'),
    ('check_update', 'Check for a newer version of Zerivud', 'Check for updates'),
    ('find_contact', 'Find a contact by name, account or phone number', 'Find contact'),
    ('add_contact', 'Add a contact to your list', 'Add contact'),
    ('delete_contact', 'Remove the selected contact from your list', 'Delete contact'),
    ('view_vcard', 'Show the vCard of the selected contact', 'View vCard'),
    ('edit_my_vcard', 'Edit your own vCard', 'My vCard'),
    ('start_chat', 'Start a chat with the selected contact', 'Chat'),
    ('start_multichat', 'Start a chat with several contacts', 'Multi-chat'),
    ('create_group', 'Create a new group', 'Create group'),
    ('group_settings', 'Change the settings of the group', 'Group settings'),
    ('leave_group', 'Leave the selected group', 'Leave group'),
    ('dissolve_group', 'Dissolve the group for all members', 'Dissolve group'),
    ('transfer_group', 'Hand the group over to another member', 'Transfer group'),
    ('group_members', 'Show the members of the group', 'Members'),
    ('chat_history', 'Show the chat history', 'Chat history'),
    ('export_history', 'Export the chat history to a file', 'Export history'),
    ('delete_history', 'Delete the chat history', 'Delete history'),
    ('search_history', 'Search the chat history', 'Search history'),
    ('send_file', 'Send a file to the contact', 'Send file'),
    ('send_image', 'Send an image to the contact', 'Send image'),
    ('screenshot', 'Capture part of the screen', 'Screenshot'),
    ('screenshot_hide', 'Hide this window while capturing the screen', 'Capture without this window'),
    ('emoticons', 'Choose an emoticon', 'Emoticons'),
    ('font_settings', 'Change the font of your messages', 'Font'),
    ('shake', 'Shake the window of the contact', 'Shake'),
    ('audio_session', 'Start an audio session with the contact', 'Audio'),
    ('video_session', 'Start a video session with the contact', 'Video'),
    ('audio_video_settings', 'Set up the microphone, speaker and camera', 'Audio and video settings'),
    ('send_sms', 'Send an SMS message to the contact\'s mobile phone', 'Send SMS'),
    ('broadcast', 'Send a broadcast message to several contacts', 'Broadcast'),
    ('message_center', 'Open the message center', 'Message center'),
    ('mark_read', 'Mark the selected messages as read', 'Mark as read'),
    ('mark_all_read', 'Mark all messages as read', 'Mark all as read'),
    ('delete_message', 'Delete the selected message', 'Delete message'),
    ('reply_message', 'Reply to the selected message', 'Reply'),
    ('forward_message', 'Forward the selected message', 'Forward'),
    ('copy', 'Copy the selection to the clipboard', 'Copy'),
    ('cut', 'Cut the selection to the clipboard', 'Cut'),
    ('paste', 'Insert the contents of the clipboard', 'Paste'),
    ('select_all', 'Select the whole text', 'Select all'),
    ('clear_screen', 'Clear the messages shown in this window', 'Clear screen'),
    ('refresh', 'Refresh the list', 'Refresh'),
    ('status_online', 'Show others that you are online', 'Online'),
    ('status_leave', 'Show others that you have left', 'Leave'),
    ('status_away', 'Show others that you are away from the keyboard', 'Away'),
    ('status_meeting', 'Show others that you are in a meeting', 'Meeting'),
    ('status_dining', 'Show others that you are out of dining', 'Dining'),
    ('status_busy', 'Show others that you are busy', 'Busy'),
    ('status_offline', 'Appear offline', 'Offline'),
    ('status_reply', 'Set the automatic reply for your status', 'Status reply'),
    ('open_main', 'Show the main window', 'Open Zerivud'),
    ('mute_sounds', 'Turn all sounds on or off', 'Mute'),
    ('lock', 'Lock Zerivud until you enter your password', 'Lock'),
    ('always_on_top', 'Keep the main window above other windows', 'Always on top'),
    ('notes', 'Open your notes', 'Notes'),
    ('today_note', 'Edit the note of today', 'Today'),
    ('plan_new', 'Add a plan to your notes', 'New plan'),
    ('note_alarm', 'Set an alarm for the note', 'Alarm'),
    ('note_delete', 'Delete the selected note', 'Delete note'),
    ('note_print', 'Print the selected note', 'Print'),
    ('personal_alarm', 'Add a personal alarm', 'New alarm'),
    ('time_card', 'Clock in or out on your time card', 'Time card'),
    ('org_view', 'Show the organization of your enterprise', 'Organization'),
    ('org_refresh', 'Load the organization again from the server', 'Refresh organization'),
    ('enterprise_open_staff', 'Show the open staff of the enterprise', 'Open staff'),
    ('new_column', 'Add a column to the main window', 'New column'),
    ('edit_column', 'Change the selected column', 'Edit column'),
    ('delete_column', 'Remove the selected column', 'Delete column'),
    ('quick_reply_add', 'Add a quick reply', 'Add quick reply'),
    ('quick_reply_edit', 'Change the selected quick reply', 'Change quick reply'),
    ('quick_reply_manage', 'Manage your quick replies', 'Quick replies'),
    ('network_settings', 'Set up the proxy and the servers', 'Network settings'),
    ('network_detect', 'Test the connection to the servers', 'Network detection'),
    ('language', 'Choose the language of Zerivud', 'Language'),
    ('file_accept', 'Receive the offered file', 'Receive'),
    ('file_save_as', 'Receive the offered file into another folder', 'Save as'),
    ('file_reject', 'Refuse the offered file', 'Refuse'),
    ('file_open', 'Open the received file', 'Open'),
    ('file_open_folder', 'Open the folder of the received file', 'Open folder'),
    ('shared_files', 'Show the files shared in the group', 'Shared files'),
    ('share_upload', 'Share a file with the group', 'Upload'),
    ('share_download', 'Download the selected shared file', 'Download'),
    ('share_delete', 'Delete the selected shared file', 'Delete file'),
    ('download_records', 'Show the record of your downloads', 'Download record'),
    ('document_assistant', 'Open the document assistant', 'Document assistant'),
    ('recent_clear', 'Clear the list of recent contacts', 'Clear recent'),
    ('recent_remove', 'Remove the contact from the recent list', 'Remove from recent'),
    ('custom_group_new', 'Create a group of contacts of your own', 'New custom group'),
    ('custom_group_rename', 'Rename the custom group', 'Rename group'),
    ('custom_group_delete', 'Delete the custom group', 'Delete custom group'),
    ('move_to_group', 'Move the contact to another custom group', 'Move to'),
    ('sort_by_name', 'Sort the contacts by name', 'Sort by name'),
    ('sort_by_status', 'Sort the contacts by status', 'Sort by status'),
    ('show_offline', 'Show or hide contacts who are offline', 'Show offline contacts'),
    ('big_photos', 'Show large head photos in the list', 'Large photos'),
    ('small_photos', 'Show small head photos in the list', 'Small photos'),
    ('chat_set_top', 'Keep the chat window above other windows', 'On top'),
    ('chat_set_sound', 'Play a sound for new messages in this chat', 'Message sound'),
    ('chat_key_enter', 'Send messages with Enter', 'Enter sends'),
    ('chat_key_ctrl_enter', 'Send messages with Ctrl+Enter', 'Ctrl+Enter sends'),
    ('sms_send_now', 'Send the SMS message now', 'Send now'),
    ('sms_send_later', 'Send the SMS message at a set time', 'Send later'),
    ('sms_resend', 'Send the failed SMS message again', 'Resend'),
    ('sms_delete', 'Delete the SMS message', 'Delete SMS'),
    ('muc_invite', 'Invite contacts into this multi-chat', 'Invite'),
    ('muc_leave', 'Leave the multi-chat', 'Leave multi-chat'),
    ('muc_to_group', 'Turn this multi-chat into a group', 'Make group'),
    ('channel_open', 'Open the channel', 'Open channel'),
    ('channel_subscribe', 'Subscribe to the channel', 'Subscribe'),
    ('channel_unsubscribe', 'Unsubscribe from the channel', 'Unsubscribe'),
    ('drag_copy', 'Copy the dragged items here', 'Copy here'),
    ('drag_move', 'Move the dragged items here', 'Move here'),
    ('drag_cancel', 'Cancel the drag', 'Cancel'),
    ('record_new', 'Start a new recording', 'New recording'),
    ('record_play', 'Play the recording', 'Play'),
    ('record_stop', 'Stop the recording', 'Stop'),
    ('record_send', 'Send the recording as a voice message', 'Send recording'),
    ('type_text', 'Show only text messages', 'Text'),
    ('type_file', 'Show only file messages', 'Files'),
    ('type_image', 'Show only image messages', 'Images'),
    ('type_all', 'Show all messages', 'All'),
    ('corp_view', 'Show the enterprise information', 'Enterprise'),
    ('corp_contacts', 'Show the contacts of the enterprise', 'Enterprise contacts'),
    ('buddy_add_custom', 'Add the contact to a custom group', 'Add to group'),
    ('buddy_block', 'Refuse messages from the contact', 'Block'),
    ('buddy_unblock', 'Accept messages from the contact again', 'Unblock'),
    ('person_call', 'Call the contact\'s phone', 'Call'),
    ('person_mail', 'Write an e-mail to the contact', 'E-mail'),
    ('ungroup_add', 'Add the stranger to your contacts', 'Add to contacts'),
    ('today_new', 'Add an entry to today\'s work log', 'New log entry'),
    ('worklog_edit', 'Edit the work log entry', 'Edit entry'),
    ('worklog_delete', 'Delete the work log entry', 'Delete entry'),
    ('affair_new', 'Add an affair to the calendar', 'New affair'),
    ('affair_done', 'Mark the affair as done', 'Done'),
    ('affair_delete', 'Delete the affair', 'Delete affair'),
    ('create_meeting', 'Start a meeting with several contacts', 'Meeting'),
    ('create_broadcast', 'Write a broadcast message', 'Broadcast'),
    ('netmeeting_start', 'Start a desktop-sharing session', 'Share desktop'),
    ('netmeeting_stop', 'Stop sharing your desktop', 'Stop sharing'),
    ('skin', 'Change the colours of the windows', 'Skin'),
    ('hotkeys', 'Change the hotkeys', 'Hotkeys'),
    ('privacy', 'Choose who may see your status', 'Privacy'),
    ('security', 'Change your password and the security options', 'Security'),
    ('file_transfer_settings', 'Choose where received files are saved', 'File settings'),
    ('sound_settings', 'Choose the sounds that Zerivud plays', 'Sounds'),
    ('view_log', 'Show the log of this session', 'Session log'),
    ('feedback', 'Tell us what you think of Zerivud', 'Feedback'),
    ('homepage', 'Open the home page of Zerivud', 'Home page'),
    ('top_most', 'Keep this window on top', 'Top most'),
    ('recent_chat', 'Open the chat with the recent contact', 'Open chat'),
    ('popup_open', 'Open the selected item', 'Open'),
    ('popup_properties', 'Show the properties of the selected item', 'Properties'),
    ('popup_rename', 'Rename the selected item', 'Rename'),
    ('popup_delete', 'Delete the selected item', 'Delete'),
    ('sms_contacts', 'Choose the receivers from your contacts', 'Receivers'),
    ('sms_templates', 'Insert a prepared text', 'Templates'),
    ('sms_signature', 'Add your signature to the SMS message', 'Signature'),
    ('msg_center_reply', 'Reply to the received message', 'Reply'),
    ('msg_center_delete', 'Delete the received message', 'Delete'),
    ('msg_center_export', 'Export the received messages', 'Export'),
    ('msg_last_open', 'Open the latest messages', 'Latest messages'),
    ('msg_last_clear', 'Clear the list of latest messages', 'Clear list'),
    ('file_share_lan', 'Share the file with contacts on your local network', 'LAN share'),
    ('file_share_stop', 'Stop sharing the file', 'Stop sharing'),
]

# The command-prompt ids that carry a text: the first range keeps one block of 16 free for
# commands without a prompt (32816 to 32831).
PROMPT_IDS_LOW = (list(range(32771, 32783)) + list(range(32784, 32791)) + list(range(32800, 32805)) +
                  list(range(32832, 32837)) + [32860, 32861, 32862, 32863, 32864, 32865])
assert len(PROMPT_IDS_LOW) == 35


def _high_ids(fixed_high, count=155, first=32940, last=33398):
    """Present ids of the second range: the fixed ones, the two ends, one in every block of 16,
    then the lowest free ids until there are count of them."""
    ids = set(fixed_high) | {first, last}
    for block in range(first // 16, last // 16 + 1):
        ids.add(max(first, block * 16))
    n = first
    while len(ids) < count:
        if n not in ids:
            ids.add(n)
        n += 1
    return sorted(ids)


def build():
    """Returns (commands, prompts): key -> id, and id -> prompt text."""
    commands = {}
    prompts = {}
    for key, (cid, prompt, tip) in _FIXED.items():
        commands[key] = cid
        prompts[cid] = 'New Send file' if key == 'new_send_file' else (
            'Send\nSend' if key == 'send' else prompt + '\n' + tip)
    high = _high_ids([cid for cid, _, _ in _FIXED.values() if cid >= 32940])
    free = [i for i in PROMPT_IDS_LOW + high if i not in prompts]
    assert len(free) <= len(_MORE), (len(free), len(_MORE))
    for (key, prompt, tip), cid in zip(_MORE, free):
        commands[key] = cid
        prompts[cid] = prompt + '\n' + tip
    # Commands beyond the prompt ids have no prompt: they take numbers of the free block.
    extra = 32816
    for key, _, _ in _MORE[len(free):]:
        commands[key] = extra
        extra += 1
        assert extra <= 32832
    return commands, prompts


def by_key():
    return build()[0]


def labels():
    """key -> the short text that a menu item or tooltip shows."""
    out = {key: tip for key, (_, _, tip) in _FIXED.items() if tip}
    out['new_send_file'] = 'New Send file'
    out.update({key: tip for key, _, tip in _MORE})
    return out

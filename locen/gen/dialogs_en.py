"""The English dialog templates: every dialog of the client under its identifier, with its
caption, font and controls."""
from layout import (STYLE_CHILD, STYLE_MODAL, STYLE_POPUP, box, buttons, check, field, group, link, radios,
                    render, row, text)
from common import rc_quote

SONG = (9, '宋体')
YAHEI = (9, '微软雅黑')
SHELL8 = (8, 'MS Shell Dlg')
SHELL9 = (9, 'MS Shell Dlg')

# The newer group dialogs use the newer face; the update, download and meeting dialogs and a few
# system pages the shell font.
_YAHEI = {6222, 6225, 6226, 6227, 6228, 6229, 6230, 6231, 6232, 6233, 6234, 6235, 6236, 6237}
_SHELL8 = {1000, 6000, 6001, 6004, 6007, 6021, 6031, 6035, 6060, 6061, 6062, 6063, 6064, 6066, 6067, 14000,
           15000, 15001, 15002, 15003, 15004, 15005, 15006, 15007}
_SHELL9 = {6036, 6037}

OK_CANCEL = buttons('OK', 'Cancel')
CLOSE = buttons('Close')


def _confirm(message, extra=None, names=('OK', 'Cancel')):
    rows = [box('picture', 20, '""'), text(message, 20)]
    if extra:
        rows.append(check(extra))
    rows.append(buttons(*names))
    return rows


def _form(*rows, names=('OK', 'Cancel')):
    return list(rows) + [buttons(*names)]


def _page(*rows):
    """A page shown inside another window: no caption, no buttons of its own."""
    return ('page', list(rows))


def _settings_page(title, *rows):
    return ('settings', [text(title, 10), box('line', 1)] + list(rows))


def _sign_in_page():
    """The sign-in page of the main window: exactly the controls that the client addresses."""
    return [
        '133 DIALOGEX 0, 0, 186, 300',
        'STYLE ' + STYLE_CHILD,
        'FONT 9, "宋体", 400, 0, 0x86',
        'BEGIN',
        '    CONTROL "", 1001, "Static", SS_BITMAP, 0, 0, 186, 90',
        '    LTEXT "Account:", IDC_STATIC, 20, 100, 40, 8',
        '    COMBOBOX 1002, 62, 98, 104, 80, CBS_DROPDOWN | WS_VSCROLL | WS_TABSTOP',
        '    LTEXT "Password:", IDC_STATIC, 20, 120, 40, 8',
        '    EDITTEXT 1003, 62, 118, 104, 12, ES_PASSWORD | ES_AUTOHSCROLL',
        '    CONTROL "Save password", 1004, "Button", BS_AUTOCHECKBOX | WS_TABSTOP, 20, 138, 70, 10',
        '    CONTROL "Automatic sign-in", 1005, "Button", BS_AUTOCHECKBOX | WS_TABSTOP, 96, 138, 80, 10',
        '    CONTROL "Security mode", 1006, "Button", BS_AUTOCHECKBOX | WS_TABSTOP, 20, 152, 70, 10',
        '    LTEXT "State:", IDC_STATIC, 96, 153, 24, 8',
        '    COMBOBOX 1007, 122, 151, 44, 80, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP',
        '    DEFPUSHBUTTON "Sign in", IDOK, 20, 172, 146, 18',
        '    LTEXT "Reset password", 1008, 20, 200, 60, 8, SS_NOTIFY',
        '    LTEXT "Register", 1009, 126, 200, 40, 8, SS_NOTIFY',
        '    LTEXT "History", 1010, 20, 276, 40, 8, SS_NOTIFY',
        '    PUSHBUTTON "Network settings", 1011, 96, 272, 70, 14',
        '    LTEXT "", 1012, 20, 216, 146, 40',
        '    CONTROL "", 1013, "msctls_progress32", PBS_SMOOTH, 20, 260, 146, 6',
        'END',
    ]


# id (or name): (caption, width, rows or a page tuple)
LAYOUTS = {
    100: ('About Zerivud', 260, [
        box('picture', 40, '""'), text('Zerivud Enterprise Messenger'), text('Version 1.1.0.0'),
        text('Licensing notes:'), box('rich', 50, 'This product is licensed to the enterprise named below.'),
        text('Supported functions:'), box('rich', 50, 'Messages, groups, files, meetings, notes and SMS.'),
        buttons('OK')]),
    129: (None, 186, _page(field('Search:'), box('tree', 220), row(('push', 'Add contact'), ('push', 'Create group')))),
    130: (None, 300, _page(box('rich', 150), box('input', 50), buttons('Send', 'Close'))),
    132: (None, 300, _page(row(('push', 'Font'), ('push', 'Emoticons'), ('push', 'Screenshot'), ('push', 'History')),
                           box('input', 40))),
    134: (None, 186, _page(box('picture', 90), text('Signing in, please wait...'), box('progress', 8), buttons('Cancel'))),
    140: ('Contact Information', 240, [field('Name:'), field('Account:'), field('Department:'), field('Position:'),
                                       field('Mobile phone:'), field('E-mail:'), field('Signature:'), CLOSE]),
    145: ('Multi-Chat', 320, [box('rich', 140), box('input', 45), text('Members:'), box('list', 40),
                              buttons('Send', 'Close', left=('Invite',))]),
    160: ('Create Group', 250, _form(field('Group name:'), field('Group type:', 'combo'), text('Introduction:'),
                                     box('memo', 40), check('Members may invite others'), check('Ask me before someone joins'))),
    161: ('Select Members', 300, _form(field('Search:'), box('tree', 110), text('Selected:'), box('list', 50),
                                       row(('push', 'Add >>'), ('push', '<< Remove')))),
    163: ('Start Multi-Chat', 280, _form(text('Choose the contacts to chat with:'), box('tree', 110),
                                         field('Subject:'))),
    215: ('View Global Parameters', 280, [box('listview', 140), buttons('Refresh', 'Close')]),
    232: ('Send Chat History Settings', 250, _form(text('Send the chat history of:'),
                                                   radios('Today', 'The last seven days', 'The last month', 'All dates'),
                                                   check('Include images'), check('Include files'))),
    244: (None, 300, _page(field('Search:'), box('rich', 150), row(('push', 'Earlier'), ('push', 'Later'),
                                                                    ('push', 'Export')))),
    245: (None, 200, _page(text('File transfers'), box('listview', 120), row(('push', 'Open'), ('push', 'Cancel transfer')))),
    280: ('Query History', 320, _form(field('Contact:', 'combo'), field('From:', 'date'), field('To:', 'date'),
                                      field('Containing:'), box('listview', 100), names=('Search', 'Close'))),
    305: ('Select Group', 220, _form(text('Choose the group:'), box('list', 100))),
    306: ('Delete History Verify Password', 220, _form(text('Deleting the chat history needs your password.'),
                                                       field('Password:', 'password'))),
    532: ('Note', 300, [row(('push', 'New note'), ('push', 'Delete note'), ('push', 'Print')), box('tree', 60),
                        box('input', 120), CLOSE]),
    533: (None, 280, _page(text('Notes'), box('listview', 150), row(('push', 'New'), ('push', 'Open'), ('push', 'Delete')))),
    534: (None, 280, _page(text('Plans'), box('listview', 150), row(('push', 'New plan'), ('push', 'Edit'), ('push', 'Delete')))),
    535: (None, 280, _page(text('Alarms of the notes'), box('listview', 150), row(('push', 'Set alarm'), ('push', 'Remove alarm')))),
    544: ('My Note : Note List', 300, [field('Search:'), box('listview', 150),
                                      buttons('Open', 'Close', left=('New', 'Delete'))]),
    545: ('Edit Today Note', 300, _form(field('Title:'), field('Date:', 'date'), box('input', 120), check('Share with my department'),
                                       names=('Save', 'Cancel'))),
    546: ('Edit Plan-SUMMARY', 300, _form(field('Plan:'), field('From:', 'date'), field('To:', 'date'), text('Summary:'),
                                         box('input', 90), names=('Save', 'Cancel'))),
    547: ('Edit Note Alarm', 240, _form(field('Date:', 'date'), field('Time:', 'time'), field('Repeat:', 'combo'),
                                       field('Sound:', 'combo'), check('Show the note when the alarm is due'))),
    554: ('Time Attribute', 240, _form(field('Starts:', 'date'), field('At:', 'time'), field('Ends:', 'date'),
                                       field('At:', 'time'), check('All day'))),
    557: ('Send SMS', 300, _form(field('Receivers:', 'browse'), text('Message:'), box('memo', 80), text('0/70 characters'),
                                 check('Add my signature'), names=('Send', 'Cancel'))),
    558: (None, 280, _page(text('Sent SMS messages'), box('listview', 150), row(('push', 'Resend'), ('push', 'Delete')))),
    859: (None, 180, ('popup', [box('picture', 20), text('You have a new notice.', 20), link('Open the message center')])),
    870: ('Dialog', 240, _confirm('The contact is offline. Send the message as an offline message?')),
    871: (None, 200, ('popup', [text('A file is offered to you.', 20), row(('push', 'Receive'), ('push', 'Save as'), ('push', 'Refuse'))])),
    872: ('Dialog', 240, _confirm('The file already exists. Replace it?', 'Do the same for the other files')),
    886: (None, 200, ('popup', [text('New message', 10), text('', 30), link('Open the chat')])),
    891: (None, 320, _settings_page('General', check('Start Zerivud when Windows starts'), check('Sign in automatically'),
                                    check('Show the main window after signing in'), check('Keep the main window on top'),
                                    group('When closing the main window', radios('Minimize to the notification area', 'Exit Zerivud')),
                                    field('Language:', 'combo'))),
    # The settings dialog has the size of its pages; the page list runs down its left edge and the
    # chosen page is laid over the rest when the dialog opens.
    892: ('Settings', 320, ('settings_frame', [box('tree', 205, width=80), buttons('OK', 'Cancel', 'Apply')])),
    893: (None, 320, _settings_page('Chat', radios('Send messages with Enter', 'Send messages with Ctrl+Enter'),
                                    check('Show the time of every message'), check('Merge consecutive messages'),
                                    check('Show emoticons as pictures'), field('Font:', 'combo'), field('Font size:', 'combo'))),
    894: (None, 320, _settings_page('Hotkeys', field('Open messages:'), field('Take a screenshot:'), field('Show the main window:'),
                                    check('Use the hotkeys of Zerivud'), row(('push', 'Default')))),
    895: (None, 320, _settings_page('Sounds', check('Play sounds'), box('listview', 90), field('Sound file:', 'browse'),
                                    row(('push', 'Play'), ('push', 'Default')))),
    896: (None, 320, _settings_page('File Transfer', field('Save files in:', 'browse'), check('Ask where to save every file'),
                                    check('Open the folder after a file is received'), field('Upload limit (KB/s):', 'number'),
                                    field('Download limit (KB/s):', 'number'), check('Receive files from my department automatically'))),
    897: (None, 320, _settings_page('Status and Reply', field('Away after (minutes):', 'number'),
                                    check('Set my status to Busy while a full-screen program runs'),
                                    check('Reply automatically while I am away'), text('Automatic reply:'), box('memo', 50))),
    898: (None, 320, _settings_page('Proxy', field('Proxy type:', 'combo'), field('Server:'), field('Port:', 'number'),
                                    field('User name:'), field('Password:', 'password'), field('Domain:'),
                                    check('Use the proxy for file transfers'), row(('push', 'Test')))),
    899: (None, 320, _settings_page('Security', check('Remember my password'), check('Lock Zerivud after some minutes without input'),
                                    field('Minutes:', 'number'), check('Ask for my password to delete the chat history'),
                                    row(('push', 'Change password')))),
    900: (None, 320, _settings_page('Privacy', check('Allow contacts to see my status'),
                                    check('Allow contacts to see my mobile phone number'),
                                    check('Allow strangers to send me messages'), check('Show my signature to my contacts'))),
    901: (None, 320, _settings_page('Update', radios('Install updates automatically', 'Tell me before installing an update',
                                                     'Never check for updates'), text('Installed version: 1.1.0.0'),
                                    row(('push', 'Check now')))),
    903: ('Language Setting', 220, _form(text('Choose the language of Zerivud:'),
                                         radios('Chinese (Simplified)', 'Chinese (Traditional)', 'English'),
                                         text('Zerivud restarts to use the new language.', 20))),
    908: ('Message Center', 420, [box('tree', 200), buttons('Close', left=('Delete', 'Export'))]),
}

# The pages of the message center (909 to 920).
for _i, _title in enumerate(['System messages', 'Broadcast messages', 'Received SMS messages', 'Sent SMS messages',
                             'Group notices', 'Verification requests', 'File messages', 'Offline messages',
                             'Meeting invitations', 'Search', 'Message details', 'Settings of the message center']):
    _id = 909 + _i
    if _title == 'Search':
        LAYOUTS[_id] = (None, 300, _page(field('Containing:'), field('From:', 'date'), field('To:', 'date'),
                                        box('listview', 100), row(('push', 'Search'))))
    elif _title == 'Message details':
        LAYOUTS[_id] = (None, 300, _page(field('Sender:'), field('Time:'), field('Subject:'), box('rich', 120)))
    elif _title.startswith('Settings'):
        LAYOUTS[_id] = (None, 300, _page(check('Keep messages for 90 days'), check('Show new system messages at once'),
                                        check('Play a sound for new broadcast messages')))
    else:
        LAYOUTS[_id] = (None, 300, _page(text(_title), box('listview', 150),
                                        row(('push', 'Open'), ('push', 'Mark as read'), ('push', 'Delete'))))

LAYOUTS.update({
    921: ('Read Message', 300, [field('Sender:'), field('Time:'), field('Subject:'), box('rich', 120),
                                buttons('Reply', 'Forward', 'Close')]),
    923: (None, 280, _page(text('Receivers of the broadcast'), box('tree', 120), row(('push', 'Add'), ('push', 'Remove')))),
    924: (None, 280, _page(text('Sent broadcast messages'), box('listview', 150), row(('push', 'Open'), ('push', 'Delete')))),
    925: ('Send Broadcast Message', 320, _form(field('Receivers:', 'browse'), field('Subject:'), box('input', 100),
                                              check('Ask the receivers for a read receipt'), check('Show it on top of all windows'),
                                              names=('Send', 'Cancel'))),
    926: ('Send SMS', 300, _form(field('Mobile phone:'), text('Message:'), box('memo', 80), field('Send at:', 'time'),
                                 names=('Send', 'Cancel'))),
    927: (None, 280, _page(text('SMS templates'), box('list', 120), row(('push', 'Add'), ('push', 'Edit'), ('push', 'Delete')))),
    928: (None, 280, _page(text('SMS signature'), box('memo', 40), check('Add the signature to every SMS message'))),
    929: (None, 280, _page(text('Receivers'), box('tree', 130), field('Other numbers:'))),
    930: (None, 280, _page(text('SMS history'), field('Search:'), box('listview', 130))),
    931: (None, 280, _page(text('Scheduled SMS messages'), box('listview', 130), row(('push', 'Change time'), ('push', 'Cancel sending')))),
    932: (None, 280, _page(text('Result of the sending'), box('listview', 130), row(('push', 'Resend the failed')))),
    933: (None, 240, _page(text('SMS messages this month:'), text('Used: 0'), text('Left: 0'), box('progress', 8))),
    934: (None, 280, _page(text('Import receivers from a file'), field('File:', 'browse'), box('listview', 100))),
    935: (None, 280, _page(text('Messages that could not be delivered'), box('listview', 130), row(('push', 'Resend'), ('push', 'Delete')))),
    937: ('New Personal Alarm ', 260, _form(field('Subject:'), field('Date:', 'date'), field('Time:', 'time'),
                                           field('Repeat:', 'combo'), field('Remind me before:', 'combo'), text('Note:'), box('memo', 40))),
    940: (None, 280, _page(text('Personal alarms'), box('listview', 140), row(('push', 'New'), ('push', 'Edit'), ('push', 'Delete')))),
    941: (None, 220, ('popup', [box('picture', 20), text('Alarm', 10), text('', 30), row(('push', 'Snooze'), ('push', 'Dismiss'))])),
    942: (None, 240, _page(text('Repeat the alarm'), radios('Never', 'Every day', 'Every working day', 'Every week', 'Every month'))),
    943: (None, 240, _page(field('Alarm sound:', 'combo'), row(('push', 'Play')), check('Repeat the sound until I answer'))),
    944: (None, 240, _page(field('Snooze for:', 'combo'), check('Ask every time'))),
    945: ('Advanced Search', 300, _form(field('Name:'), field('Account:'), field('Department:', 'combo'), field('Position:'),
                                       field('Mobile phone:'), check('Search only contacts who are online'), box('listview', 80),
                                       names=('Search', 'Close'))),
    946: ('Export History', 260, _form(field('Contact:', 'combo'), field('From:', 'date'), field('To:', 'date'),
                                       field('Format:', 'combo'), field('Save as:', 'browse'), names=('Export', 'Cancel'))),
    947: ('Latest Message List', 260, [box('listview', 150), buttons('Open', 'Close', left=('Clear',))]),
    948: ('Zerivud', 240, _confirm('Zerivud needs to restart to finish the update. Restart now?', None, ('Restart', 'Later'))),
    949: (None, 280, _page(text('Basic information'), field('Name:'), field('Sex:', 'combo'), field('Birthday:', 'date'), field('Signature:'))),
    950: (None, 280, _page(text('Contact details'), field('Mobile phone:'), field('Office phone:'), field('E-mail:'), field('Address:'))),
    951: (None, 280, _page(text('Work'), field('Enterprise:'), field('Department:'), field('Position:'), field('Employee number:'))),
    952: (None, 280, _page(text('Signature'), box('memo', 60), check('Show my signature to my contacts'))),
    953: (None, 280, _page(text('Head photo'), box('picture', 80), row(('push', 'Choose a photo'), ('push', 'Take a photo')))),
    954: (None, 280, _page(text('Privacy'), check('Show my mobile phone number'), check('Show my birthday'), check('Show my e-mail address'))),
    956: (None, 280, _page(text('Group information'), field('Group name:'), field('Group number:'), field('Owner:'), text('Introduction:'), box('memo', 40))),
    958: (None, 280, _page(text('Group members'), field('Search:'), box('listview', 120), row(('push', 'Invite'), ('push', 'Remove')))),
    959: (None, 280, _page(text('Group notices'), box('listview', 100), row(('push', 'Publish'), ('push', 'Delete')))),
    961: ('New Send File Task', 280, _form(field('File:', 'browse'), field('Receivers:', 'browse'), check('Send as an offline file when the receiver is offline'),
                                           check('Compress the folder before sending'), names=('Send', 'Cancel'))),
    962: ('Receive File', 280, _form(field('From:'), field('File:'), field('Size:'), field('Save in:', 'browse'),
                                     names=('Receive', 'Refuse'))),
    963: ('The Transmit File Status', 300, [box('listview', 130), box('progress', 8),
                                            buttons('Close', left=('Pause', 'Cancel transfer'))]),
    964: ('Notification: File Already Received', 260, _confirm('You have already received this file. Receive it again?',
                                                               'Do not ask again', ('Receive', 'Open', 'Cancel'))),
    965: (None, 240, _confirm('The file already exists in the folder. What shall be done?', None, ('Replace', 'Rename', 'Skip'))),
    966: ('Document Assistants', 300, [field('Search:'), box('listview', 130), buttons('Open', 'Close', left=('Upload', 'Download'))]),
    967: ('Send Reply Message', 280, _form(field('To:'), box('input', 80), check('Send as an SMS message when the receiver is offline'),
                                           names=('Send', 'Cancel'))),
    968: (None, 200, ('popup', [text('', 30), link('Reply'), link('Ignore')])),
    969: (None, 240, _page(text('Exporting the chat history...'), box('progress', 8), buttons('Cancel'))),
    970: (None, 240, _page(field('Find:'), check('Match case'), row(('push', 'Find next'), ('push', 'Find previous')))),
    971: ('Sign In Zerivud Settings', 260, _form(field('Login server:'), field('Port:', 'number'),
                                                check('Use a proxy server'), row(('push', 'Proxy settings')),
                                                check('Sign in with the security mode'))),
    972: (None, 240, _page(text('Servers'), field('Login server:'), field('File server:'), field('Port:', 'number'))),
    973: (None, 240, _page(text('Proxy'), field('Type:', 'combo'), field('Server:'), field('Port:', 'number'), field('User name:'),
                           field('Password:', 'password'))),
    974: (None, 240, _page(text('Account'), field('Account:'), field('Enterprise code:'), check('Remember the enterprise code'))),
    1000: (None, 260, [text('Downloading the update...'), box('progress', 8), text('0 KB of 0 KB'), buttons('Cancel')]),
    6000: (None, 260, [text('A new version of Zerivud is available.'), box('rich', 80, 'What is new:'),
                           buttons('Update', 'Later')]),
    6001: (None, 260, [text('Installing the update...'), box('progress', 8), text('Zerivud restarts when the update is installed.', 20)]),
    6004: ('The Enterprise Open Staff', 300, [field('Search:'), box('tree', 150), buttons('Chat', 'Close', left=('View vCard',))]),
    6007: (None, 260, _page(text('Open staff member'), field('Name:'), field('Department:'), field('Duty:'), field('Office phone:'))),
    6021: ('Open Staff of The Enterprise', 300, [box('listview', 150), buttons('Close', left=('Chat', 'View vCard'))]),
    6031: ('System Message', 260, [field('Time:'), box('rich', 100), buttons('OK')]),
    6035: (None, 260, _page(text('System message details'), box('rich', 100))),
    6036: ('Dialog', 240, _confirm('Your account has been signed in on another computer.', None, ('Sign in again', 'Exit'))),
    6037: (None, 260, _page(text('About the enterprise'), field('Enterprise:'), field('Address:'), field('Telephone:'), box('rich', 60))),
    6042: ('Dialog', 240, _confirm('The message could not be sent. Send it again?', None, ('Resend', 'Cancel'))),
})

_MEETING = [
    (6060, 'popup', [text('You are invited to a meeting.', 20), row(('push', 'Join'), ('push', 'Refuse'))]),
    (6061, 'page', [text('Meeting members'), box('listview', 140), row(('push', 'Invite'), ('push', 'Remove'))]),
    (6062, 'page', [box('rich', 120), box('input', 40), buttons('Send')]),
    (6063, 'page', [text('Meeting settings'), check('Mute members when they join'), check('Allow members to share their screen'),
                    check('Record the meeting')]),
    (6064, 'page', [text('Recording'), field('Save in:', 'browse'), box('progress', 8), row(('push', 'Start'), ('push', 'Stop'))]),
    (6066, 'page', [text('Shared screen'), box('picture', 150)]),
    (6067, 'popup', [text('The meeting has ended.', 20), link('Show the meeting summary')]),
]
for _id, _kind, _rows in _MEETING:
    LAYOUTS[_id] = (None, 280, (_kind, _rows))

LAYOUTS.update({
    6106: (None, 240, _page(text('Voice message'), box('progress', 8), text('00:00'), row(('push', 'Record'), ('push', 'Stop'), ('push', 'Send')))),
    6108: (None, 240, _page(text('Voice message from %s'), box('progress', 8), row(('push', 'Play'), ('push', 'Stop')))),
    6110: (None, 200, ('popup', [text('The contact has shaken your window.', 20)])),
    6111: (None, 300, _page(text('My emoticons'), box('listview', 120), row(('push', 'Add'), ('push', 'Rename'), ('push', 'Delete')))),
    6112: (None, 260, _page(text('Import emoticons'), field('File:', 'browse'), field('Into group:', 'combo'))),
    6113: (None, 240, _page(field('Shortcut:'), field('Name:'), box('picture', 60))),
    6114: ('Audio and Video Settings', 280, _form(field('Microphone:', 'combo'), field('Volume:', 'slider'), field('Speaker:', 'combo'),
                                                  field('Volume:', 'slider'), field('Camera:', 'combo'), box('picture', 80),
                                                  row(('push', 'Test the microphone'), ('push', 'Test the speaker')))),
    6115: (None, 240, _page(text('Speak to test the microphone.'), box('progress', 8))),
    6116: (None, 240, _page(text('Camera preview'), box('picture', 120))),
    6117: ('System Initialization Alarm', 240, _confirm('Zerivud could not finish its initialization. Try again?', None, ('Retry', 'Exit'))),
    6130: ('Network Detection', 300, [box('listview', 130), box('progress', 8),
                                      buttons('Start detection', 'Close', left=('Details',))]),
    6131: ('Detailed Information', 300, [box('rich', 150), buttons('Close', left=('Copy the details', 'Save'))]),
    6132: (None, 280, _page(text('Results of the checks'), box('listview', 140))),
    6133: (None, 280, _page(text('Summary'), text('', 40), link('What can I do?'))),
    6134: ('Zerivud Overview', 400, [box('browser', 240), CLOSE]),
    6135: (None, 280, _page(text('What is new'), box('rich', 120))),
    6136: (None, 280, _page(text('Tips'), box('rich', 120), link('Next tip'))),
    6137: ('Read Messages', 300, [box('listview', 150), buttons('Close')]),
    6138: (None, 280, _page(text('Read by'), box('list', 120))),
    6139: (None, 280, _page(text('Not read yet by'), box('list', 120), row(('push', 'Remind them')))),
    6140: (None, 240, _page(text('Read receipt'), field('Read by:'), field('Read at:'))),
    6141: ('Create group', 260, _form(field('Group name:'), field('Members:', 'browse'), text('Introduction:'), box('memo', 40))),
    6142: ('My Note : Add Attached Files', 260, _form(box('list', 80), row(('push', 'Add file'), ('push', 'Remove')))),
    6143: (None, 260, _page(text('Attached files'), box('listview', 100), row(('push', 'Open'), ('push', 'Save as')))),
    6144: (None, 240, _page(field('File name:'), field('Size:'), field('Added on:'))),
    6145: ('Add Quick Reply', 240, _form(text('Quick reply:'), box('memo', 50), field('Shortcut:'))),
    6146: (None, 260, _page(text('Quick replies'), box('list', 100), row(('push', 'Add'), ('push', 'Change'), ('push', 'Delete')))),
    6147: (None, 240, _confirm('The hotkey is already used by another program. Choose another one?', None, ('Choose', 'Ignore'))),
    6148: (None, 280, _page(text('Channels'), box('listview', 120), row(('push', 'Open'), ('push', 'Subscribe')))),
    6149: (None, 240, _page(text('Subscribe to the channel'), field('Channel:'), check('Show new articles at once'))),
    6150: (None, 280, _page(text('Channel message'), box('rich', 120))),
    6151: (None, 260, _page(text('Columns'), box('list', 100), row(('push', 'Add'), ('push', 'Edit'), ('push', 'Delete')))),
    6152: (None, 240, _page(text('Order of the columns'), box('list', 100), row(('push', 'Up'), ('push', 'Down')))),
    6153: (None, 240, _page(field('Remark name:'), field('Custom group:', 'combo'))),
    6154: (None, 260, _page(field('Account:'), text('Message to the contact:'), box('memo', 40), field('Custom group:', 'combo'))),
    6155: (None, 300, _page(box('browser', 200))),
    6160: (None, 186, _page(text('Recent contacts'), box('list', 200))),
    6161: (None, 186, _page(text('Groups'), box('tree', 200))),
    6162: (None, 186, _page(text('Organization'), box('tree', 200))),
    6163: ('Main Window Setting', 240, _form(check('Show the organization tab'), check('Show the recent contacts tab'),
                                             check('Show the groups tab'), field('Transparency:', 'slider'))),
    6164: ('Change Quick Reply ', 240, _form(text('Quick reply:'), box('memo', 50), field('Shortcut:'))),
    6165: ('My vCard', 300, [box('tree', 160), buttons('Save', 'Close')]),
    6166: (None, 280, _page(field('Name:'), field('English name:'), field('Sex:', 'combo'), field('Birthday:', 'date'))),
    6167: (None, 280, _page(field('Mobile phone:'), field('Office phone:'), field('Fax:'), field('E-mail:'))),
    6169: ('Network Settings', 280, _form(field('Proxy type:', 'combo'), field('Server:'), field('Port:', 'number'),
                                          field('User name:'), field('Password:', 'password'), row(('push', 'Test')))),
    6170: ('Display Photo', 260, _form(box('picture', 120), row(('push', 'Choose a photo'), ('push', 'Take a photo')))),
    6171: (None, 260, _page(text('Choose the part of the photo to show'), box('picture', 120))),
    6172: (None, 260, _page(text('Camera'), box('picture', 120), row(('push', 'Take the photo')))),
    6173: (None, 240, _page(text('My states'), box('list', 100))),
    6174: (None, 240, _page(field('State name:'), field('Shown as:', 'combo'), text('Automatic reply:'), box('memo', 40))),
    6175: (None, 240, _page(text('Signature'), box('memo', 50))),
    6176: (None, 240, _page(text('Earlier signatures'), box('list', 100))),
    6177: ('State Settings', 260, _form(box('list', 80), field('Automatic reply:'), check('Reply only once to each contact'))),
    6178: (None, 240, _page(text('Reply when I am busy:'), box('memo', 50))),
    6182: ('Dialog', 240, _confirm('The group is full. Ask the owner to allow more members.', None, ('OK',))),
    6183: (None, 260, _page(text('Participants'), box('list', 120))),
    6185: ('Select the participants', 300, _form(field('Search:'), box('tree', 120), text('Selected:'), box('list', 40))),
    6190: ('Dialog', 240, _confirm('The screenshot could not be saved. Choose another folder?', None, ('Choose', 'Cancel'))),
    6193: ('Create Column', 240, _form(field('Column name:'), field('Column address:'), field('Icon:', 'browse'))),
    6195: ('Send file type', 240, _form(text('Files of these types can be sent:'), box('list', 80))),
    6196: ('Message', 240, [text('', 40), buttons('OK')]),
    6199: ('TimeCard', 260, [field('Today:'), field('Clocked in:'), field('Clocked out:'),
                             buttons('Clock in', 'Clock out', 'Close')]),
    6201: (None, 186, _page(text('Members of the multi-chat'), box('list', 120), row(('push', 'Invite')))),
    6202: (None, 260, _page(text('Invite to the multi-chat'), box('tree', 120))),
    6204: (None, 200, ('popup', [text('Incoming audio call', 20), row(('push', 'Answer'), ('push', 'Refuse'))])),
    6207: (None, 200, ('popup', [text('Incoming video call', 20), row(('push', 'Answer'), ('push', 'Refuse'))])),
    6208: (None, 200, ('popup', [text('The call has ended.', 20), text('Duration: 00:00')])),
    6211: (None, 220, ('popup', [text('New SMS message', 10), text('', 30), link('Reply')])),
    6216: (None, 200, ('popup', [text('', 30)])),
    6217: (None, 200, ('popup', [text('Drop the files to send them.', 20)])),
    6219: (None, 260, _page(field('Group name or number:'), box('listview', 100), row(('push', 'Search'), ('push', 'Join')))),
    6220: (None, 300, _page(box('browser', 200))),
    6222: ('Create group', 260, _form(field('Group name:'), field('Group type:', 'combo'), text('Introduction:'), box('memo', 40),
                                      field('Members:', 'browse'))),
    6225: ('Dialog', 240, _confirm('Do you want to leave the group?', None, ('Leave', 'Cancel'))),
    6226: ('Dialog', 240, _confirm('Do you want to remove the member from the group?', None, ('Remove', 'Cancel'))),
    6227: ('Group of transfer', 260, _form(text('Hand the group over to:'), box('list', 80))),
    6228: ('微软雅黑', 240, _confirm('The group name is already used. Choose another one.', None, ('OK',))),
    6229: ('Dialog', 240, _confirm('The group notice has been published.', None, ('OK',))),
    6230: ('Group of transfer password authentication', 240, _form(text('Enter your password to hand the group over.'),
                                                                  field('Password:', 'password'))),
    6231: ('群设置', 280, [box('tree', 150), buttons('OK', 'Cancel')]),
    6232: (None, 280, _page(text('Messages of the group'), radios('Show and play a sound', 'Show without a sound',
                                                                   'Collect without showing', 'Block the messages'))),
    6233: (None, 280, _page(text('Rights of the members'), check('Members may invite others'), check('Members may share files'),
                            check('Members may publish notices'))),
    6234: ('Group of dissolution of password authentication', 240, _form(text('Enter your password to dissolve the group.'),
                                                                         field('Password:', 'password'))),
    6235: (None, 280, _page(text('My card in the group'), field('Name in the group:'), field('Remark:'))),
    6236: ('Dialog', 240, _confirm('You have been removed from the group.', None, ('OK',))),
    6237: ('Dialog', 240, _confirm('The owner has dissolved the group.', None, ('OK',))),
    14000: (None, 300, _page(text('Applications'), box('listview', 150), row(('push', 'Open'), ('push', 'Add to the main window')))),
    15000: (None, 300, _page(text('Downloads'), box('listview', 150), row(('push', 'Pause'), ('push', 'Resume'), ('push', 'Delete')))),
    15001: (None, 260, _page(field('Address:'), field('Save in:', 'browse'), field('File name:'))),
    15002: ('Settings', 260, _form(field('Save downloads in:', 'browse'), field('Downloads at once:', 'number'),
                                   check('Open the folder when a download has finished'))),
    15003: ('Edit Column', 240, _form(field('Column name:'), field('Column address:'), field('Icon:', 'browse'))),
    15004: ('Zerivud', 240, _confirm('The download has finished.', None, ('Open', 'Open folder', 'Close'))),
    15005: ('Download Record', 300, [box('listview', 150), buttons('Close', left=('Open', 'Clear'))]),
    15006: (None, 260, _page(text('The download could not be finished.'), text('', 30), row(('push', 'Try again')))),
    15007: (None, 260, _page(text('Finished downloads'), box('listview', 120))),
    'IDD_DIG_MSG_CENTER_SMSFAILE': ('ZerIvud', 240, _confirm('The SMS message could not be delivered to some receivers.',
                                                             None, ('Details', 'Close'))),
    'IDD_DLG_EDITSIGN': (None, 240, ('popup', [box('memo', 40), buttons('OK', 'Cancel')])),
})

ORDER = [100, 129, 130, 132, 133, 134, 140, 145, 160, 161, 163, 215, 232, 244, 245, 280, 305, 306, 532, 533, 534, 535,
         544, 545, 546, 547, 554, 557, 558, 859, 870, 871, 872, 886] + list(range(891, 902)) + [903, 908] + \
    list(range(909, 922)) + list(range(923, 936)) + [937] + list(range(940, 955)) + [956, 958, 959] + \
    list(range(961, 975)) + [1000, 6000, 6001, 6004, 6007, 6021, 6031, 6035, 6036, 6037, 6042, 6060, 6061, 6062, 6063,
                             6064, 6066, 6067, 6106, 6108] + list(range(6110, 6118)) + list(range(6130, 6156)) + \
    [6160, 6161, 6162, 6163, 6164, 6165, 6166, 6167] + list(range(6169, 6179)) + \
    [6182, 6183, 6185, 6190, 6193, 6195, 6196, 6199, 6201, 6202, 6204, 6207, 6208, 6211, 6216, 6217, 6219, 6220, 6222] + \
    list(range(6225, 6238)) + [14000] + list(range(15000, 15008)) + ['IDD_DIG_MSG_CENTER_SMSFAILE', 'IDD_DLG_EDITSIGN']

# 140 and 921 have captions of their own in the list above only where one is set.
LAYOUTS[140] = (None,) + LAYOUTS[140][1:]


def font_of(ident):
    if ident in _YAHEI:
        return YAHEI
    if ident in _SHELL8:
        return SHELL8
    if ident in _SHELL9:
        return SHELL9
    return SONG


def build():
    """The lines of the dialog script, and a summary: id -> (caption, font, width, height)."""
    lines = []
    summary = {}
    for ident in ORDER:
        font = font_of(ident)
        if ident == 133:
            lines += _sign_in_page()
            summary[ident] = (None, (9, '宋体'), 186, 300)
            continue
        caption, width, shape = LAYOUTS[ident]
        style, height = STYLE_MODAL, None
        if isinstance(shape, tuple):
            kind, rows = shape
            if kind == 'page':
                style = STYLE_CHILD
            elif kind == 'popup':
                style = STYLE_POPUP
            elif kind == 'settings':
                style, width, height = STYLE_CHILD, 320, 250
            elif kind == 'settings_frame':
                width, height = 320, 250
        else:
            rows = shape
        if caption is not None and style != STYLE_MODAL:
            style = STYLE_MODAL
        block, h = render(ident, caption, font, width, rows, style, height)
        lines += block
        lines.append('')
        summary[ident] = (caption, font, width, h)
    return lines, summary


if __name__ == '__main__':
    _, s = build()
    from collections import Counter
    print(len(s), Counter(v[1] for v in s.values()))

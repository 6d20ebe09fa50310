"""The English string tables.

The ids from 100 to 3659 form one pool: the texts the client formats by number sit at their
own ids, the rest of the pool is filled in order from families of texts (what the client says
about each kind of thing it handles, its error messages, notifications and formats). Later
additions start at 6022; the command prompts come from commands.py.
"""
from common import sentence, title_case
import commands

PRODUCT = 'Zerivud'

STATUS_WORDS = ['Online', 'Leave', 'Away from the keyboard', 'Meeting', 'out of Dining', 'Busy',
                'Talking On', 'Offline']

FIXED = {
    100: 'OLE Failed to initialize. Please make sure that OLE Library is the correct version',
    101: 'Zerivud is already running.',
    102: 'Zerivud could not create its main window.',
    103: 'Zerivud could not find its resource files. Please install Zerivud again.',
    104: 'Zerivud',
    105: 'zh-cn',
    106: 'Zerivud Enterprise Messenger',
    107: 'Zerivud.exe',
    108: 'Version %s',
    109: 'Copyright (C) Zerivud. All rights reserved.',
    110: 'Welcome to Zerivud',
    111: 'Signing in...',
    112: 'Signing out...',
    890: 'Login failed, please try to log in again, or contact the customer service of Zerivud. \nError code: E131',
    892: 'Unable to obtain services, please try again later, or contact the customer service of Zodadu.\nError code: E125',
    893: 'Unable to reach the service of Zodadu. Please check your network settings.',
    1120: 'Zerivud－%s[%s]',
    1124: 'Zerivud－%s Logged on (Online)',
    2679: 'For more help, please visit the support pages of Zodadu.',
    3318: 'ZerIvud has been updated. Please restart it to use the new version.',
}
for i, w in enumerate(STATUS_WORDS):
    FIXED[113 + i] = w

# Network diagnosis: one line per check, "[time] what was done" (1837 to 1879).
_DIAG = [
    'Use http directly connect to the server',
    'Use http through the proxy to connect to the server',
    'Use https directly connect to the server',
    'Use https through the proxy to connect to the server',
    'Use tcp directly connect to the server',
    'Use tcp through the socks5 proxy to connect to the server',
    'Use udp to connect to the media server',
    'Resolve the address of the login server',
    'Resolve the address of the file server',
    'Resolve the address of the media server',
    'The address of the server is %s',
    'The address of the server could not be resolved',
    'Connected to %s:%d',
    'Could not connect to %s:%d',
    'The connection was refused by %s',
    'The connection to %s timed out',
    'The proxy server %s answered',
    'The proxy server %s did not answer',
    'The proxy server refused the user name or password',
    'The proxy server does not allow this kind of connection',
    'Sent the test request to the server',
    'The server answered the test request in %d ms',
    'The server did not answer the test request',
    'Downloaded the service list from the server',
    'Could not download the service list',
    'The local address of this computer is %s',
    'This computer has no network connection',
    'The network adapter %s is connected',
    'The network adapter %s is disconnected',
    'The firewall blocks the port %d',
    'The port %d is open',
    'Test the upload of a small file to the file server',
    'The test upload succeeded at %s per second',
    'The test upload failed',
    'Test the download of a small file from the file server',
    'The test download succeeded at %s per second',
    'The test download failed',
    'Test the connection to the media relay',
    'The media relay can be reached',
    'The media relay cannot be reached',
    'The network detection has finished',
    'The network detection was cancelled',
    'The result of the network detection has been saved to %s',
]
assert len(_DIAG) == 1879 - 1837 + 1
for i, line in enumerate(_DIAG):
    FIXED[1837 + i] = '[%s] ' + line + '\r\n'

# Later additions, with the maintenance notices at 6043 to 6054.
LATER = {
    6043: 'Zerivud system Upgrade',
    6044: 'Zerivud system Upgrade notice: the services will be suspended from %s to %s.',
    6045: 'Zerivud system Maintenance',
    6046: 'Zerivud system is %s, Services has been suspended',
    6047: 'The services will be available again at %s.',
    6048: 'The maintenance has finished; you can sign in again.',
    6049: 'Zerivud system is being maintained. Please sign in later.',
    6050: 'Zerivud system is being upgraded. Please sign in later.',
    6051: 'Zerivud system Maintenance notice',
    6052: 'Maintenance time: %s to %s',
    6053: 'Maintenance reason: %s',
    6054: 'View the maintenance notice',
}
_LATER_TEXTS = [
    'Group of transfer', 'The group has been handed over to %s.', 'Only the owner of the group can hand it over.',
    'Please enter your password to hand over the group.', 'The password is wrong; the group was not handed over.',
    'Group of dissolution', 'All members will leave the group and its shared files will be deleted.',
    'Please enter your password to dissolve the group.', 'The group has been dissolved.',
    'The group "%s" has been dissolved by its owner.', 'Open Staff of The Enterprise',
    'The open staff of the enterprise could not be loaded.', 'Clock in', 'Clock out',
    'You clocked in at %s.', 'You clocked out at %s.', 'You have already clocked in today.',
    'TimeCard', 'Create Column', 'Edit Column', 'Column name:', 'Column address:',
    'The column name must not be empty.', 'A column with this name already exists.',
    'Add Quick Reply', 'Change Quick Reply', 'The quick reply must not be empty.',
    'You can keep at most %d quick replies.', 'Main Window Setting', 'Show the organization tab',
    'Show the recent contacts tab', 'Show the groups tab', 'Display Photo', 'Use this photo',
    'The photo must be smaller than %d KB.', 'State Settings', 'Reply automatically when I am away',
    'Automatic reply:', 'Send file type', 'Only files of these types can be sent: %s',
    'Select the participants', 'You can select at most %d participants.', 'Audio and Video Settings',
    'Microphone:', 'Speaker:', 'Camera:', 'Test the microphone', 'Test the speaker',
    'No camera was found.', 'System Initialization Alarm', 'Zerivud is initializing, please wait...',
    'Network Detection', 'Start detection', 'Stop detection', 'Detailed Information',
    'Copy the details', 'Zerivud Overview', 'Read Messages', 'Create group', 'Group name:',
    'Group introduction:', 'Group notice:', 'My Note : Add Attached Files',
]
_LATER_ABSENT = set(range(6055, 6072))

DOWNLOAD = {
    6198: 'Download Record',
    6199: 'File name', 6200: 'Size', 6201: 'Downloaded on',
    6208: 'The downloaded file was moved or deleted.',
    6210: 'Clear the download record?',
}
LONE = {
    3711: 'Your password will expire in %d days. Please change it soon.',
    9971: 'Zerivud cannot start from a network drive. Please copy it to this computer first.',
}

# The pool keeps 21 ids without a text: one whole block and five single ids after it.
POOL_ABSENT = set(range(3584, 3600)) | set(range(3600, 3605))

# --- Families ---------------------------------------------------------------------------------

# object: (singular, actions). Each action is (verb, past participle, -ing form).
_ACT = {
    'add': ('add', 'added', 'adding'), 'delete': ('delete', 'deleted', 'deleting'),
    'rename': ('rename', 'renamed', 'renaming'), 'send': ('send', 'sent', 'sending'),
    'receive': ('receive', 'received', 'receiving'), 'open': ('open', 'opened', 'opening'),
    'save': ('save', 'saved', 'saving'), 'export': ('export', 'exported', 'exporting'),
    'import': ('import', 'imported', 'importing'), 'edit': ('edit', 'changed', 'changing'),
    'move': ('move', 'moved', 'moving'), 'copy': ('copy', 'copied', 'copying'),
    'forward': ('forward', 'forwarded', 'forwarding'), 'upload': ('upload', 'uploaded', 'uploading'),
    'download': ('download', 'downloaded', 'downloading'), 'share': ('share', 'shared', 'sharing'),
    'load': ('load', 'loaded', 'loading'), 'update': ('update', 'updated', 'updating'),
    'cancel': ('cancel', 'cancelled', 'cancelling'), 'accept': ('accept', 'accepted', 'accepting'),
    'refuse': ('refuse', 'refused', 'refusing'), 'restore': ('restore', 'restored', 'restoring'),
    'print': ('print', 'printed', 'printing'), 'create': ('create', 'created', 'creating'),
    'join': ('join', 'joined', 'joining'), 'leave': ('leave', 'left', 'leaving'),
    'dissolve': ('dissolve', 'dissolved', 'dissolving'), 'start': ('start', 'started', 'starting'),
    'end': ('end', 'ended', 'ending'), 'pause': ('pause', 'paused', 'pausing'),
    'resume': ('resume', 'resumed', 'resuming'), 'block': ('block', 'blocked', 'blocking'),
    'unblock': ('unblock', 'unblocked', 'unblocking'), 'sync': ('synchronize', 'synchronized', 'synchronizing'),
    'publish': ('publish', 'published', 'publishing'), 'withdraw': ('withdraw', 'withdrawn', 'withdrawing'),
    'set': ('set', 'set', 'setting'), 'clear': ('clear', 'cleared', 'clearing'),
    'apply': ('apply', 'applied', 'applying'), 'subscribe': ('subscribe to', 'subscribed to', 'subscribing to'),
    'verify': ('verify', 'verified', 'verifying'), 'reset': ('reset', 'reset', 'resetting'),
    'search': ('search', 'searched', 'searching'), 'invite': ('invite', 'invited', 'inviting'),
    'remove': ('remove', 'removed', 'removing'), 'transfer': ('hand over', 'handed over', 'handing over'),
    'play': ('play', 'played', 'playing'), 'record': ('record', 'recorded', 'recording'),
    'pin': ('pin', 'pinned', 'pinning'), 'unpin': ('unpin', 'unpinned', 'unpinning'),
}

# Things kept on this computer only: no network needed to change them.
_LOCAL = {'hotkey', 'sound', 'screenshot', 'log file', 'skin'}

# Only these actions are worth a question before they are done.
_ASK = {'delete', 'remove', 'leave', 'dissolve', 'cancel', 'hand over', 'block', 'clear', 'reset', 'withdraw', 'end',
        'refuse', 'restore', 'import', 'move', 'forward', 'publish', 'send', 'unblock', 'apply', 'rename', 'pause'}

_OBJECTS = [
    ('contact', 'add delete rename move copy block unblock load invite remove export import sync'),
    ('group', 'create delete rename join leave dissolve transfer load edit export sync pin unpin'),
    ('custom group', 'create delete rename move load edit export import sync'),
    ('department', 'load sync export edit'),
    ('file', 'send receive open save delete rename copy move upload download share accept refuse '
             'pause resume forward'),
    ('folder', 'send receive open delete rename copy move share accept refuse'),
    ('image', 'send receive open save delete copy forward upload download print'),
    ('message', 'send receive delete copy forward save export restore print withdraw pin unpin'),
    ('chat history', 'load save delete export import clear print restore sync'),
    ('note', 'create delete save edit print load export import restore sync pin unpin'),
    ('plan', 'create delete save edit load export publish'),
    ('alarm', 'add delete set edit cancel'),
    ('work log entry', 'add delete save edit load export publish print'),
    ('affair', 'add delete save edit cancel publish'),
    ('broadcast message', 'send delete save edit load forward withdraw print'),
    ('SMS message', 'send delete save edit forward load export'),
    ('quick reply', 'add delete edit save load move'),
    ('signature', 'save edit clear publish'),
    ('column', 'create delete rename edit move load'),
    ('meeting', 'create start end join leave cancel record'),
    ('multi-chat', 'start end join leave'),
    ('screenshot', 'save send copy cancel'),
    ('vCard', 'load save edit send export import update'),
    ('head photo', 'upload download save edit restore'),
    ('status reply', 'set edit save clear'),
    ('shared file', 'upload download delete rename open'),
    ('attachment', 'add delete open save download'),
    ('member', 'add delete invite remove load'),
    ('administrator', 'add remove set'),
    ('group notice', 'publish delete edit withdraw load'),
    ('SMS template', 'add delete edit save'),
    ('channel', 'open load subscribe sync'),
    ('hotkey', 'set clear reset'),
    ('skin', 'apply load reset download'),
    ('sound', 'play set reset'),
    ('setting', 'save load reset apply export import sync'),
    ('password', 'set reset verify save'),
    ('proxy setting', 'save apply reset verify'),
    ('voice message', 'send receive play record delete save'),
    ('video session', 'start end accept refuse record'),
    ('audio session', 'start end accept refuse record'),
    ('download record', 'clear delete load export'),
    ('time card', 'load export print sync'),
    ('contact list', 'load export import sync'),
    ('organization', 'load sync export'),
    ('update package', 'download cancel verify apply pause resume'),
    ('emoticon', 'add delete rename import export send'),
    ('log file', 'save send open clear export'),
    ('desktop-sharing session', 'start end accept refuse'),
    ('document', 'open save send print upload download share'),
]

_FORMS = [
    lambda o, v, pp, ing: 'Failed to %s the %s. Please try again later.' % (v, o),
    lambda o, v, pp, ing: 'The %s has been %s.' % (o, pp),
    lambda o, v, pp, ing: ('Are you sure you want to %s this %s?' % (v, o)) if v in _ASK else None,
    lambda o, v, pp, ing: '%s the %s, please wait...' % (sentence(ing), o),
    lambda o, v, pp, ing: title_case('%s %s' % (v, o)),
    lambda o, v, pp, ing: 'You do not have the right to %s this %s.' % (v, o),
    lambda o, v, pp, ing: 'Failed to %s the %s "%%s".' % (v, o),
    lambda o, v, pp, ing: 'The %s "%%s" has been %s.' % (o, pp),
    lambda o, v, pp, ing: 'Could not %s the %s: %%s' % (v, o),
    lambda o, v, pp, ing: ('The %s cannot be %s while the network is unavailable.' % (o, pp)) if o not in _LOCAL else None,
]

_OPERATIONS = [
    'Loading the contact list', 'Loading the organization', 'Sending the message', 'Sending the file',
    'Receiving the file', 'Creating the group', 'Joining the group', 'Starting the audio session',
    'Starting the video session', 'Loading the chat history', 'Saving the settings on the server',
    'Changing the password', 'Updating your vCard', 'Sending the SMS message', 'Loading the message center',
    'Checking for updates', 'Starting the meeting', 'Uploading the head photo', 'Synchronizing the notes',
    'Sending the broadcast message',
]
_PROBLEMS = [
    'the server did not answer in time', 'the connection to the server was lost',
    'the server refused the request', 'your account has no right to do this', 'the server is busy',
]

_NOTIFICATIONS = [
    '%s is now online.', '%s has gone offline.', '%s has changed the status to %s.',
    '%s wants to send you the file "%s" (%s).', '%s wants to send you the folder "%s".',
    '%s has cancelled the file transfer.', '%s has refused the file "%s".', '%s has received the file "%s".',
    '%s invited you to join the group "%s".', '%s has joined the group.', '%s has left the group.',
    '%s removed you from the group "%s".', '%s made you an administrator of the group "%s".',
    '%s is no longer an administrator of the group "%s".', '%s invites you to a meeting.',
    '%s invites you to an audio session.', '%s invites you to a video session.',
    '%s invites you to watch the shared desktop.', '%s has ended the session.', '%s has shaken your window.',
    '%s is typing...', '%s has read your message.', '%s has withdrawn a message.',
    '%s has published a group notice: %s', '%s has shared the file "%s" in the group.',
    '%s has changed the name of the group to "%s".', '%s has changed the vCard.',
    '%s has changed the head photo.', '%s has changed the signature: %s',
    '%s has sent you an SMS message.', '%s has sent a broadcast message.',
    '%s has added you as a contact.', '%s asks to add you as a contact: %s',
    '%s has accepted your request.', '%s has refused your request: %s',
    'You have %d new messages.', 'You have %d unread broadcast messages.', 'You have %d new system messages.',
    'You have signed in on another computer (%s).', 'Your account has been signed in on another computer.',
    'You have been signed out because your password was changed.', 'Reconnecting in %d seconds...',
    'The connection to the server was lost. Reconnecting...', 'Connected to the server again.',
    'The file "%s" has been received and saved in %s.', 'The file "%s" could not be saved in %s.',
    'The disk has not enough free space for the file "%s".', 'The file "%s" is larger than %s and cannot be sent.',
    'The file "%s" is being used by another program.', 'The file "%s" no longer exists.',
    'The message is too long. A message can hold at most %d characters.', 'The message is empty.',
    'The image is too large. An image can be at most %s.', 'The contact is offline; the file will be sent as an offline file.',
    'The contact has not answered for %d seconds.', 'The alarm "%s" is due.', 'It is %s. Your meeting "%s" starts in %d minutes.',
    'Your time card: you have not clocked in today.', 'The SMS message to %s could not be delivered.',
    'The SMS message to %s has been delivered.', 'Your quota of SMS messages for this month is used up.',
]

_FORMATS = [
    '%d-%02d-%02d', '%02d:%02d', '%02d:%02d:%02d', '%d-%02d-%02d %02d:%02d:%02d', 'Today %s', 'Yesterday %s',
    'The day before yesterday %s', '%d minutes ago', '%d hours ago', '%d days ago', 'Just now',
    '%d B', '%.1f KB', '%.1f MB', '%.2f GB', '%s/s', 'About %d seconds left', 'About %d minutes left',
    '%d%%', '%d of %d', '(%d)', '%s (%d)', '%s (%s)', '%s: %s', '%d members', '%d online', '%d/%d online',
    '%d unread', '%d files', '%d contacts selected', 'Page %d of %d', 'Monday', 'Tuesday', 'Wednesday',
    'Thursday', 'Friday', 'Saturday', 'Sunday', 'January', 'February', 'March', 'April', 'May', 'June',
    'July', 'August', 'September', 'October', 'November', 'December', 'Morning', 'Afternoon', 'Evening',
    'OK', 'Cancel', 'Apply', 'Close', 'Yes', 'No', 'Retry', 'Ignore', 'Browse...', 'Next >', '< Back',
    'Finish', 'More >>', '<< Less', 'Account:', 'Password:', 'Name:', 'Department:', 'Position:',
    'Mobile phone:', 'Office phone:', 'E-mail:', 'Address:', 'Birthday:', 'Sex:', 'Male', 'Female',
    'Signature:', 'Remark:', 'Subject:', 'Content:', 'Receivers:', 'Sender:', 'Time:', 'Size:', 'Type:',
    'Path:', 'Status:', 'Progress:', 'Speed:', 'Server:', 'Port:', 'User name:', 'Proxy type:',
    'No proxy', 'HTTP proxy', 'SOCKS5 proxy', 'Use the browser\'s settings', 'Test', 'Default',
]

_SETTINGS = [
    'Start Zerivud when Windows starts', 'Sign in automatically', 'Show the main window after signing in',
    'Hide the main window at the edge of the screen', 'Keep the main window on top',
    'Minimize to the notification area when closing the main window', 'Exit when closing the main window',
    'Show a notice when a contact comes online', 'Play a sound when a message arrives',
    'Open the chat window when a message arrives', 'Flash the notification area icon for new messages',
    'Show the time of every message', 'Merge consecutive messages of the same contact',
    'Show messages in the notification bubble', 'Save the chat history on this computer',
    'Save the chat history on the server', 'Delete the chat history older than %d days',
    'Receive files automatically from contacts of my department', 'Ask where to save every received file',
    'Save received files in this folder:', 'Open the folder after a file is received',
    'Scan received files for viruses', 'Limit the upload speed to %d KB/s',
    'Limit the download speed to %d KB/s', 'Set my status to Away after %d minutes without input',
    'Set my status to Busy while a full-screen program runs', 'Do not disturb me while I am Busy',
    'Reply automatically while I am away', 'Use the hotkey %s to open messages',
    'Use the hotkey %s to take a screenshot', 'The hotkey %s is already used by another program.',
    'Check for updates automatically', 'Install updates without asking', 'Tell me before installing an update',
    'Remember my password', 'Ask for my password when Zerivud is unlocked',
    'Lock Zerivud after %d minutes without input', 'Allow contacts to see my status',
    'Allow contacts to see my mobile phone number', 'Allow strangers to send me messages',
    'Allow others to add me as a contact without asking', 'Show my signature to my contacts',
    'Use the proxy for file transfers', 'Use the proxy for audio and video sessions',
    'Try a direct connection first', 'Send messages with Enter', 'Send messages with Ctrl+Enter',
    'Show emoticons as pictures', 'Show large head photos', 'Show contacts who are offline',
    'Sort contacts by status', 'Sort contacts by name', 'Use the system font', 'Font size:',
    'Transparency of the main window:', 'Language of the interface:', 'Restart Zerivud to use the new language.',
]

_QUESTIONS = [
    'Do you want to close Zerivud?', 'Do you want to sign out?', 'Do you want to save the changes?',
    'Do you want to cancel all file transfers and close the window?', 'Do you want to leave the meeting?',
    'Do you want to end the audio session?', 'Do you want to end the video session?',
    'Do you want to stop sharing your desktop?', 'Do you want to restart Zerivud now?',
    'Do you want to install the update now?', 'Do you want to send the file as an offline file?',
    'Do you want to replace the existing file "%s"?', 'Do you want to open the received file?',
    'Do you want to clear the screen?', 'Do you want to delete the chat history with %s?',
    'Do you want to delete all chat history? This cannot be undone.', 'Do you want to discard the draft?',
    'Do you want to resend the failed messages?', 'Do you want to add %s to your contacts?',
    'Do you want to block %s? You will no longer receive messages from this contact.',
    'Do you want to turn this multi-chat into a group?', 'Do you want to clear the list of recent contacts?',
    'Do you want to reset all settings to their defaults?', 'Do you want to stop the network detection?',
]

_HINTS = [
    'Please enter your account.', 'Please enter your password.', 'The account or password is wrong.',
    'Your account has been locked. Please contact your administrator.', 'Your account has expired.',
    'Your password has expired. Please change it.', 'The two passwords do not match.',
    'The password must have at least %d characters.', 'The password must contain letters and digits.',
    'The new password must differ from the old one.', 'Your password has been changed.',
    'Please enter a valid e-mail address.', 'Please enter a valid mobile phone number.',
    'Please enter a valid port number (1 to 65535).', 'Please enter the address of the proxy server.',
    'Please select a contact first.', 'Please select at least one receiver.', 'Please select a file.',
    'Please select a folder.', 'Please enter a name.', 'The name must not be longer than %d characters.',
    'The name contains characters that cannot be used: %s', 'Please enter the text to search for.',
    'No results were found.', 'Found %d results.', 'Searching...', 'Loading...', 'Saving...', 'Connecting...',
    'Waiting for the other side to accept...', 'The other side has accepted.', 'The other side has refused.',
    'The other side did not answer.', 'The other side is busy.', 'No microphone was found.',
    'No speaker was found.', 'The camera is used by another program.', 'The network is slow; the video was turned off.',
    'The connection quality is poor.', 'The connection quality is good.', 'Drag files here to send them.',
    'Press Enter to send, Ctrl+Enter for a new line.', 'Press Ctrl+Enter to send, Enter for a new line.',
    'Click here to see the earlier messages.', 'Click here to open the message center.',
    'Double-click a contact to start a chat.', 'Right-click a contact for more choices.',
    'Type a name, account or phone number', 'Type the text of your message here',
    'This feature is not available in this version.', 'This feature has been switched off by your administrator.',
    'Zerivud needs to restart to finish the update.', 'The update has been downloaded.',
    'You are using the latest version.', 'A new version (%s) is available.', 'The update failed: %s',
    'The settings have been saved.', 'Some settings take effect after Zerivud restarts.',
    'The screenshot has been copied to the clipboard.', 'The text has been copied to the clipboard.',
    'Drag to select the part of the screen to capture; right-click to cancel.', 'Double-click to finish the screenshot.',
    'Press Esc to cancel the screenshot.', 'Selected area: %d x %d', 'Zerivud is running in the notification area.',
    'Click the icon in the notification area to open Zerivud.', 'Zerivud - %d new messages',
    'Zerivud - connecting...', 'Zerivud - offline', 'Sign in to see your contacts.', 'Your contact list is empty.',
    'Add contacts by searching for their names or accounts.', 'Nobody in this group is online.',
    'Everyone in your list is offline.', 'This contact has not set a signature.', 'No messages today.',
    'Earlier messages are kept in the chat history.', 'Only the messages of the last %d days are shown.',
    'The chat history is being exported to %s.', 'The chat history has been exported to %s.',
    'The file transfer has been interrupted. Resume it?', 'The file transfer will continue when the contact is online again.',
    'Offline files are kept on the server for %d days.', 'The offline file has expired and was removed from the server.',
    'The image could not be shown.', 'The image is being loaded...', 'Click to see the image at full size.',
    'Save the image as...', 'Open the image with another program', 'The emoticon could not be found.',
    'The voice message is too short.', 'The voice message may be at most %d seconds long.',
    'Recording: %d seconds', 'Playing the voice message...', 'The meeting is full.', 'The meeting has not started yet.',
    'The meeting was ended by its host.', 'You are now the host of the meeting.', '%s is now the host of the meeting.',
    'Your microphone has been muted by the host.', 'The host has turned off your camera.',
]

_ERRORS = [
    '%s failed because %s. Please try again later, or contact the customer service of Zerivud.\nError code: E%03d'
]


def _object_family():
    out = []
    for obj, acts in _OBJECTS:
        for a in acts.split():
            v, pp, ing = _ACT[a]
            for form in _FORMS:
                t = form(obj, v, pp, ing)
                if t:
                    out.append(t)
    return out


_NAMED = ['group', 'custom group', 'column', 'note', 'plan', 'alarm', 'quick reply', 'emoticon', 'SMS template',
          'meeting', 'folder', 'file', 'channel', 'status reply']


def _object_hints():
    out = []
    for obj, _ in _OBJECTS:
        out.append('There is no %s to show.' % obj)
        out.append('Please select a %s first.' % obj)
    for obj in _NAMED:
        out.append('The name of the %s must not be empty.' % obj)
        out.append('The name of the %s is too long.' % obj)
        out.append('A %s with this name already exists.' % obj)
    return out


def _error_family():
    out = []
    code = 120
    pairs = [(op, pr) for pr in _PROBLEMS for op in _OPERATIONS]
    for op, pr in pairs:
        while code in (125, 131):  # those two codes belong to the fixed login and service messages
            code += 1
        if code > 219:
            break
        out.append(_ERRORS[0] % (op, pr, code))
        code += 1
    return out


def _pool_texts():
    texts = []
    texts += _error_family()
    texts += _NOTIFICATIONS + _QUESTIONS + _HINTS + _SETTINGS + _FORMATS
    texts += _object_family()
    texts += _object_hints()
    seen = set(FIXED.values())
    unique = []
    for t in texts:
        if t not in seen:
            seen.add(t)
            unique.append(t)
    return unique


def build():
    """All strings: id -> text."""
    table = dict(FIXED)
    free = [i for i in range(100, 3660) if i not in FIXED and i not in POOL_ABSENT]
    pool = _pool_texts()
    assert len(pool) >= len(free), (len(pool), len(free))
    table.update(zip(free, pool))
    table.update(LATER)
    later_free = [i for i in range(6022, 6114) if i not in LATER and i not in _LATER_ABSENT]
    assert len(_LATER_TEXTS) >= len(later_free), (len(_LATER_TEXTS), len(later_free))
    table.update(zip(later_free, _LATER_TEXTS))
    table.update(DOWNLOAD)
    table.update(LONE)
    table.update(commands.build()[1])
    return table


if __name__ == '__main__':
    t = build()
    print(len(t), len({i // 16 for i in t}))

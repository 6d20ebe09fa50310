"""The service agreement that the setup and sign-in pages show, as RTF text."""

TITLE = 'Zerivud Enterprise Messenger Service Agreement'

SECTIONS = [
    ('Acceptance of this agreement', [
        'This agreement is made between you, the user of Zerivud Enterprise Messenger (the "Service"), and the '
        'provider of the Service. By installing, signing in to or using the Service you accept this agreement. If you '
        'do not accept it, do not install or use the Service.',
        'If you use the Service on behalf of an enterprise, you confirm that you have the right to accept this '
        'agreement for that enterprise, and "you" also means the enterprise.',
    ]),
    ('The Service', [
        'The Service lets the members of an enterprise exchange instant messages, files and images, hold audio and '
        'video sessions and meetings, keep notes and plans, and send broadcast and SMS messages.',
        'Some functions depend on the settings chosen by the administrator of your enterprise and may not be '
        'available to every account.',
        'The provider may change, add or remove functions of the Service. Important changes are announced in the '
        'Service before they take effect.',
    ]),
    ('Your account', [
        'Your account is given to you by your enterprise. You are responsible for keeping your password secret and '
        'for everything done with your account.',
        'Tell your administrator at once if you believe that someone else has used your account.',
        'The provider may suspend an account that is used against this agreement or against the law.',
    ]),
    ('Use of the Service', [
        'You agree not to use the Service to send content that is unlawful, that infringes the rights of others, '
        'or that contains viruses or other harmful code.',
        'You agree not to send unsolicited advertising, not to collect the data of other users without their '
        'consent, and not to interfere with the operation of the Service.',
        'You agree not to copy, change, decompile or resell the software of the Service, except where the law '
        'allows it.',
    ]),
    ('Content and files', [
        'You keep the rights to the content that you send through the Service. You allow the provider to store '
        'and transmit that content as far as is needed to provide the Service.',
        'Files and chat history may be kept on the servers of your enterprise for the time that your '
        'administrator has set. Deleted content may remain in backups for a limited time.',
        'You are responsible for keeping copies of content that is important to you.',
    ]),
    ('Privacy', [
        'The provider processes your personal data only to provide, secure and improve the Service, and as your '
        'enterprise instructs.',
        'The Service may send diagnostic and usage records to help find faults. These records do not contain the '
        'content of your messages.',
        'Your contacts may see your status, your signature and the parts of your vCard that you choose to show.',
    ]),
    ('SMS and charges', [
        'SMS messages sent through the Service may be charged to your enterprise by the mobile network operator. '
        'Your administrator may limit the number of SMS messages that you can send.',
    ]),
    ('Updates', [
        'The Service may download and install updates to keep it secure and working. You can choose in the '
        'settings whether you are asked before an update is installed.',
    ]),
    ('Availability', [
        'The provider tries to keep the Service available at all times, but does not promise that it will be '
        'free of interruptions. Maintenance is announced in the Service in advance whenever possible.',
    ]),
    ('Limitation of liability', [
        'As far as the law allows, the provider is not liable for indirect damage, lost profits or lost data that '
        'result from the use of the Service or from being unable to use it.',
        'Nothing in this agreement limits liability that cannot be limited by law.',
    ]),
    ('Ending this agreement', [
        'You may stop using the Service at any time. Your enterprise may close your account.',
        'The provider may end this agreement if you break it in a serious way. The sections on content, '
        'privacy and liability continue to apply after the agreement has ended.',
    ]),
    ('Changes to this agreement', [
        'The provider may change this agreement. The changed agreement is shown to you when you next sign in, '
        'and you are asked to accept it before you continue to use the Service.',
    ]),
    ('Governing law', [
        'This agreement is governed by the law of the place where your enterprise has its seat, unless the law '
        'requires otherwise.',
    ]),
    ('Contact', [
        'Questions about this agreement can be sent to the customer service of Zerivud through the Help menu of '
        'the Service.',
    ]),
]


def _escape(text):
    return text.replace('\\', '\\\\').replace('{', '\\{').replace('}', '\\}')


def build():
    out = ['{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1033',
           '{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\froman\\fcharset0 Times New Roman;}}',
           '{\\colortbl ;\\red0\\green0\\blue128;\\red64\\green64\\blue64;}',
           '\\viewkind4\\uc1\\pard\\qc\\cf1\\b\\f0\\fs28 %s\\par' % _escape(TITLE),
           '\\pard\\cf2\\b0\\fs18 Please read this agreement carefully before you use the Service.\\par\\par']
    for n, (heading, paragraphs) in enumerate(SECTIONS, 1):
        out.append('\\pard\\sb120\\cf1\\b\\fs20 %d. %s\\par' % (n, _escape(heading)))
        for m, p in enumerate(paragraphs, 1):
            out.append('\\pard\\fi-360\\li360\\sb60\\cf0\\b0\\f1\\fs18 %d.%d\\tab %s\\par' % (n, m, _escape(p)))
    out.append('\\pard\\sb240\\qc\\cf2\\f0\\fs16 By clicking "I agree" you accept this agreement.\\par')
    out.append('}')
    return '\r\n'.join(out) + '\r\n'

"""The service agreement that the setup and sign-in pages show, as RTF text."""

TITLE = 'Zerivud Enterprise Messenger Service Agreement'

SECTIONS = [
    ('Definitions', [
        '"Service" means Zerivud Enterprise Messenger: the client program, its updates, the servers it connects to '
        'and the documentation that comes with it.',
        '"Enterprise" means the company or organization that has ordered the Service and manages the accounts of '
        'its members.',
        '"Administrator" means a person whom the Enterprise has given the right to manage accounts, groups and '
        'settings of the Service.',
        '"Content" means messages, files, images, voice messages, notes, plans and any other data that users send, '
        'receive or store through the Service.',
    ]),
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
    ('License', [
        'The provider grants you a personal, non-exclusive and non-transferable right to install the client '
        'program on the computers that you use for your work and to use it as part of the Service for as long as '
        'your account is active.',
        'The client program is licensed, not sold. All rights that are not expressly granted in this agreement '
        'remain with the provider.',
    ]),
    ('Intellectual property', [
        'The software, the name Zerivud, its logos and the design of the Service are protected by copyright, '
        'trademark and other laws. You may not remove notices of these rights from the Service.',
        'If you send the provider suggestions for improving the Service, the provider may use them without any '
        'obligation to you.',
    ]),
    ('Security', [
        'The Service encrypts messages and files on their way between the client program and the servers. '
        'Files shared directly between computers on the same network are encrypted as well.',
        'You agree to keep the client program up to date, to protect your computer against harmful software and '
        'to sign out or lock the Service when you leave your computer.',
        'Report any weakness in the security of the Service that you find to the customer service; do not test '
        'it against other users or the servers.',
    ]),
    ('Retention of chat history and files', [
        'Your chat history is kept on your computer and, where your Enterprise has switched this on, on the '
        'servers of the Service for the period that the Administrator has set.',
        'Offline files are kept on the servers until they are received or for seven days, whichever comes first.',
        'When your account is closed, your Content is deleted after the period required by the law or by your '
        'Enterprise, unless the Enterprise has asked for it to be handed over.',
    ]),
    ('Services of others', [
        'The Service may show web pages, channels or applications provided by others. Their use is governed by '
        'the terms of those providers, and the provider of the Service is not responsible for them.',
    ]),
    ('Export rules', [
        'You agree to follow the export and import laws that apply to the software of the Service and to the '
        'Content that you send with it.',
    ]),
    ('Warranty', [
        'The Service is provided as it is and as available. As far as the law allows, the provider gives no '
        'warranty that the Service meets your needs or that it works without faults.',
        'Rights that you have as a consumer under the law of your country are not affected.',
    ]),
    ('Indemnity', [
        'You will hold the provider harmless from claims of others that arise from Content that you sent or from '
        'your use of the Service against this agreement.',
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
    ('Notices', [
        'The provider may send you notices through the Service, to the e-mail address of your account or through '
        'your Administrator. Notices to the provider are sent to its customer service.',
    ]),
    ('Other terms', [
        'If a part of this agreement cannot be enforced, the rest of it remains in force.',
        'If the provider does not enforce a right at once, it does not give that right up.',
        'You may not transfer this agreement to anyone else. The provider may transfer it to a company that '
        'takes over the Service.',
        'This agreement and the terms of your Enterprise\'s order are the whole agreement about the Service.',
        'Neither side is responsible for a delay or failure caused by events beyond its reasonable control.',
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

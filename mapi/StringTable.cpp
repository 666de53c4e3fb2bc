/*
 * Holds the built-in user-interface texts, keyed by numeric id, and hands them out as one array.
 * The ids fall into three groups: low numbers for error texts and the product name, the 5000s for
 * menu labels with '&' accelerators, and the 10000s for messages that are printf formats.
 * BuiltinText in Text.cpp binary-searches this array for the default text of an id.
 * FitsBuiltinText also compares each localised override's printf conversions with the text here,
 * so these formats decide which translations are accepted.
 */
#include "mapi/Text.h"

namespace tsrx {

namespace {

// Sorted by id: LoadText searches it by halves.
const StringEntry kStrings[] = {
    {1, "The requested functionality is not supported."},
    {2, "The requested character set is not supported."},
    {3, "Specified object does not exists or has invalid format."},
    {4, "Object data is corrupted."},
    {5, "The requested information could not be found."},
    {7, "Tessaro Pro Connector"},
    {14, "Not all messages were successfully processed. Either they were modifed before the "
         "requested operation or deleted by another user."},
    {21, "Invalid value specified."},
    {22, "A folder cannot be moved or copied to itself or to one of its subfolders."},
    {24, "The object has been modifed before the requested operation or deleted by another user."},
    {25, "Unconfigured."},
    {5000, "Wor&k Offline"},
    {5001, "&Connect to Tessaro Pro"},
    {5002, "&Refresh"},
    {5003, "Tessa&ro Pro Server"},
    {5004, "Mar&k to Download Message(s)"},
    {5005, "Unmark &Selected Headers"},
    {5006, "Mark to &Delete Message(s)"},
    {5007, "Server Side &Rules..."},
    {5008, "About &Tessaro Pro Connector"},
    {5009, "Call &Contact..."},
    {5010, "&Call Using Tessaro Pro"},
    {5011, "&Encrypt Message"},
    {5012, "&Decrypt Message"},
    {5013, "Download Address &Book"},
    {5014, "&Junk Mail Control..."},
    {10000, "Insufficient memory"},
    {10001, "Error while sending data through socket [%#x]"},
    {10016, "Error while receiving data through socket [%#x]"},
    {10018, "Host not found: %s [%#x]"},
    {10020, "Unable to connect to host: %s:%ld [%#x]"},
    {10021, "Failed to load the security.dll library [%#x]"},
    {10022, "Security interface wasn't found [%#x]"},
    {10023, "Acquiring credentials failed [%#x]"},
    {10024, "Unable to send SSL/TLS negotiation data."},
    {10025, "Security context negotiations failed [%#x]"},
    {10026, "Socket error. No data to read [%#x]"},
    {10027, "SSL/TLS decryption failed: the server has closed the connection [%#x]"},
    {10028, "SSL/TLS decryption failed: data block sequence is incorrect [%#x]"},
    {10029, "Failed to encrypt message [%#x]"},
    {10031, "Server has sent invalid atom special '%s'."},
    {10032, "Server has sent invalid atom '%s' when only NIL expected."},
    {10033, "Server has sent bogus flags '%s'."},
    {10035, "Server has sent invalid reply '%s'."},
    {10037, "Server has sent empty folder name."},
    {10043, "Your system configuration was updated. Please quit your mail applications, then use "
            "the Mail Control Panel to create a new mail Profile. Otherwise your mail and address "
            "book applications may fail."},
    {10046, "Server Alert:\n%s"},
    {10048, "You must be online to perform this operation."},
    {10050, "The UIDVALIDITY attribute of the '%s' mailbox has changed.\nProceed with "
            "synchronization? (Anwering 'No' will discard all changes you have made offline. Click "
            "'Cancel' to synchronize later). "},
    {10051,
     "An error occurred while %s.\n%s\nProceed with synchronization? (Anwering 'No' will discard "
     "all remaining changes you have made offline. Click 'Cancel' to synchronize later). "},
    {10052, "copying a message from '%s' to '%s'"},
    {10053, "downloading a message from '%s'"},
    {10054, "uploading a message to '%s'"},
    {10055, "deleting a message in '%s'"},
    {10056, "changing the message status in '%s'"},
    {10057, "The Tessaro Pro Connector is asked to delete 16 messages. It can be a bug in your "
            "version of the Microsoft Outlook software. Do you want to delete the messages?"},
    {10066, "The messaging interface failed to set rules (%s)."},
    {10067, "The messaging interface unexpectedly failed to set rules (%#x)."},
    {10069, "Your system configuration was updated. Please restart your mail applications. "
            "Otherwise your mail and address book applications may fail."},
    {10075, "Call status:"},
    {10077, "Unable to retrieve default certificate [%08x]"},
    {10078, "Unable to encrypt message(s). %s"},
    {10080, "Unable to decrypt message(s) [%08x]. Please check, that the message is encrypted and "
            "you have required private key(s) installed."},
    {10081,
     "Your Tessaro Pro Server version is too old.\nPlease contact your network Administrator."},
    {10082, "The Tessaro Pro MAPI Connector installed on this computer is too old.\nPlease upgrade "
            "to the current version."},
    {10085, "Tessaro Pro Address Book was successfully downloaded."},
    {10086, "Unable to download Address Book (%s)."},
    {10087, "Tessaro Pro Connector is no longer registered to provide Free/Busy "
            "information.\nPlease contact your System Administrator to run Tessaro Pro Connector "
            "setup program again and perform an upgrade."},
    {10088, "Some of the rules are probably violating restrictions set by Administrator. Please "
            "contact your helpdesk for more infromation."},
    {10100, "The server certificate was refused (%s) [%#x]"},
    {10101, "The server certificate does not match the pinned SHA-256 fingerprint [%#x]"},
    {10102, "The server did not answer within %u seconds; the connection was closed."},
    {10103, "The server offers no encryption (STARTTLS was refused), so the password was not "
            "sent."},
};

}  // namespace

// The array has to stay sorted by ascending id with no duplicate ids, because the lookup uses
// std::lower_bound. An entry out of order can make ids after it unreachable. Ids left out of the
// numbering, such as 6, are found nowhere and give an empty text. When a text here gains, loses or
// reorders a conversion, translations written for the old format stop matching and fall back to
// the built-in text.
const StringEntry* BuiltinStrings(size_t& count)
{
    // The element count comes from the array size, so adding or removing an entry needs no other
    // change.
    count = sizeof kStrings / sizeof kStrings[0];
    return kStrings;
}

}  // namespace tsrx

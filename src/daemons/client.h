#pragma once

#include <openssl/ssl.h>
#include <pthread.h>

#include <string>

#include "config.h"

extern pthread_t my_sender;

// Compresses the finished log file next to itself and uploads it to the
// collection server on a thread of its own, which it joins. With
// sendImmediately false the thread first waits 1 to 3500 seconds. Always RC_OK.
RC sendQLFLogFile(pthread_t* my_sender, std::string* serverhostname, std::string* serverportnum,
                  std::string* fileNameToSend, std::string* fileNameToSendShort, bool sendImmediately);

// The argument of the sender thread. The record and the texts it points to
// belong to sendQLFLogFile and stay valid until the thread has been joined.
struct sender_struct {
    char* hostname;           // server host name or address
    char* portnum;            // server port as decimal text
    char* filetosend;         // full path of the log file
    char* filenametoreceive;  // upload name without ".gz"
    int randomSleepInterval;  // seconds to wait first; 0: none
};

// Compresses, connects, sends; the whole upload of one file. arg: sender_struct*.
void* file_sender_thread(void* arg);

// A TLS client context that verifies the server against the default trust
// anchors plus QUARL_COLLECTOR_CA_FILE when present; nullptr (with the TLS
// library's errors printed) when it cannot be made. The caller frees it.
SSL_CTX* InitCTX();

// A TCP socket connected to the first IPv4 address of hostname, with the
// send and receive timeouts of senderTimeoutSeconds set; -1 (message printed)
// on failure. The caller closes it.
int OpenConnection(const char* hostname, int port);

// Prints the subject and issuer of the server's certificate on standard output.
void ShowCerts(SSL* ssl);

// The certificate file the collection server's administrator hands out; read
// from the daemon's working directory when present.
extern const char* const QUARL_COLLECTOR_CA_FILE;  // "quarl-collector-ca.pem"

// Bound of the connect, of each write and of the reply read, in seconds.
constexpr int SENDER_TIMEOUT_SECONDS = 30;
// The bound in force; starts as SENDER_TIMEOUT_SECONDS, lowered only by tests.
extern int senderTimeoutSeconds;

// The wait before a roll-over upload, from one pseudo-random value (>= 0):
// value % 3500 + 1, so 1 to 3500 seconds.
int randomSleepIntervalFrom(int value);

// machineID + "/" + the year (first four characters of dateString) + "/" + shortName.
std::string uploadNameFor(const std::string& machineID, const std::string& dateString, const std::string& shortName);

// The port text as the sender reads it: its leading decimal digits, 0 when
// there are none; values too large for a port come out above 65535.
int portFromText(const char* text);

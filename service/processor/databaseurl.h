#ifndef DATABASEURL_H
#define DATABASEURL_H

#include <QString>

// The parts of a database URL, sqlite:/absolute/path or postgresql://user:password@host:port/db,
// read as libpq reads one: ?host=, ?port= and ?user= stand in for the authority's, and every
// part is percent-decoded ('+' stays a plus). Empty parts are ones the URL does not give.
struct DatabaseUrl
{
    static DatabaseUrl parse(const QString &url);

    QString error;  // empty when the URL is one
    QString sqlitePath;  // set for SQLite
    QString dbname, host, port, user, password;
};

#endif

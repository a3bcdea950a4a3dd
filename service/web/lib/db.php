<?php
// The one database of the service, SQLite or PostgreSQL, named by a URL:
//   sqlite:/absolute/path/reports.sqlite
//   postgresql://user[:password]@host[:port]/dbname[?host=/socket/folder]
declare(strict_types=1);

// The schema these scripts are written for: the number of the newest file in service/schema/.
const SCHEMA_VERSION = 4;

// The parts of a database URL: ['sqlite' => path] or, for PostgreSQL, dbname, host, port, user
// and password ('' where the URL gives none). As libpq reads a URL: ?host=, ?port= and ?user=
// stand in for the authority's, and every part is percent-decoded ('+' stays a plus).
function databaseUrl(string $url): array
{
    if (str_starts_with($url, 'sqlite:')) {
        $path = substr($url, strlen('sqlite:'));
        if ($path === '' || $path[0] !== '/')
            throw new InvalidArgumentException("the SQLite database needs an absolute path: $url");
        return ['sqlite' => $path];
    }
    // parse_url() refuses an empty host, which a socket folder given as ?host= needs.
    if (!preg_match('~^postgres(?:ql)?://(?:([^:@/]*)(?::([^@/]*))?@)?([^:/?]*)(?::(\d+))?/([^?]*)(?:\?(.*))?$~D', $url, $m))
        throw new InvalidArgumentException("not a database URL (sqlite:PATH or postgresql://…): $url");
    $query = [];
    foreach (explode('&', $m[6] ?? '') as $item) {
        [$key, $value] = explode('=', $item, 2) + [1 => ''];
        $query[rawurldecode($key)] = rawurldecode($value);
    }
    $port = $query['port'] ?? $m[4];
    if (!preg_match('/^[0-9]*$/D', $port))
        throw new InvalidArgumentException("the port is no number: $url");
    return ['dbname' => rawurldecode($m[5]), 'host' => $query['host'] ?? rawurldecode($m[3]), 'port' => $port,
            'user' => $m[1] !== '' ? rawurldecode($m[1]) : ($query['user'] ?? ''), 'password' => rawurldecode($m[2] ?? '')];
}

// $persistent keeps the connection open in the PHP-FPM worker for its next request: a new
// PostgreSQL connection costs more than the work of an upload. A name for it keeps it apart
// from the worker's other kept connections.
function connectDatabase(string $url, bool|string $persistent = false): PDO
{
    $options = [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_EMULATE_PREPARES => false,
                PDO::ATTR_PERSISTENT => $persistent];
    $parts = databaseUrl($url);
    if (isset($parts['sqlite'])) {
        $db = new PDO('sqlite:' . $parts['sqlite'], null, null, $options);
        // WAL lets the pages read while an upload writes; FULL makes a commit survive a power cut,
        // since an answered upload must not be lost.
        $db->exec('PRAGMA busy_timeout = 10000');
        $db->exec('PRAGMA journal_mode = WAL');
        $db->exec('PRAGMA synchronous = FULL');
        $db->exec('PRAGMA foreign_keys = ON');
        return $db;
    }
    $dsn = array_filter(['dbname' => $parts['dbname'], 'host' => $parts['host'], 'port' => $parts['port']],
                        fn ($value) => $value !== '');
    $text = implode(';', array_map(fn ($k, $v) => "$k=$v", array_keys($dsn), $dsn));
    return new PDO('pgsql:' . $text, $parts['user'] === '' ? null : $parts['user'],
                   $parts['password'] === '' ? null : $parts['password'], $options);
}

function isPostgres(PDO $db): bool
{
    return $db->getAttribute(PDO::ATTR_DRIVER_NAME) === 'pgsql';
}

function schemaVersion(PDO $db): int
{
    try {
        return (int) $db->query('SELECT MAX(version) FROM schema_migrations')->fetchColumn();
    } catch (PDOException $e) {
        // Only a database the migrator has not made yet lacks the table; any other failure (a
        // connection lost, a server restarting) is the database's, and said as such.
        if ($e->getCode() === '42P01' || str_contains($e->getMessage(), 'no such table'))
            return 0;
        throw $e;
    }
}

// Refuses to work on a database whose schema this code does not know.
function openDatabase(string $url, bool|string $persistent = false): PDO
{
    $db = connectDatabase($url, $persistent);
    try {
        $version = schemaVersion($db);
    } catch (PDOException $e) {
        // A kept connection that the server ended (a restart, an outage) fails its first query;
        // connecting again makes it anew.
        if ($persistent === false)
            throw $e;
        $db = connectDatabase($url, $persistent);
        $version = schemaVersion($db);
    }
    if ($version !== SCHEMA_VERSION)
        throw new RuntimeException("database schema version $version, expected " . SCHEMA_VERSION);
    return $db;
}

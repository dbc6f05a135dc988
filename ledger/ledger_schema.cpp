/*
 * Creates and upgrades the device ledger's tables, policies and functions in PostgreSQL, and tells
 * a program whether a ledger matches the version it was built for. The schema is an ordered array
 * of SQL scripts, and the schema_version table records how many of them have run. InitSchema reads
 * that number under a lock, runs the scripts from there up to its target and stores the new
 * number, in one transaction. CheckSchema reads the same number without changing anything and
 * turns a mismatch into a SchemaError that says what to do. Both refuse a ledger newer than the
 * program.
 */
#include "ledger/ledger_schema.h"

namespace kestrane::ledger {

namespace {

// Step i brings a ledger of version i to version i + 1. Never change a step once released:
// ledgers in the field were made by it (comments in the SQL, which make nothing, excepted).
const char *const Steps[] = {
    // 0 -> 1: devices, keys, key writes and attempts. Tokens make retried inserts harmless:
    // a row whose answer was lost is found again by its token instead of written twice.
    R"sql(
CREATE TABLE devices (
    cpu_id text PRIMARY KEY CHECK (cpu_id ~ '^[0-9A-F]+$'),
    recorded_at timestamptz NOT NULL DEFAULT now(),
    station text NOT NULL,
    port text NOT NULL,
    attempt_token text NOT NULL
);
CREATE TABLE keys (
    cpu_id text PRIMARY KEY CHECK (cpu_id ~ '^[0-9A-F]+$'),
    key bytea NOT NULL UNIQUE CHECK (octet_length(key) = 32),
    source text NOT NULL,
    imported_at timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE key_writes (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    cpu_id text NOT NULL,
    key_fingerprint text NOT NULL,
    outcome text NOT NULL CHECK (outcome IN ('verified', 'read_back_wrong', 'refused')),
    written_at timestamptz NOT NULL,
    station text NOT NULL,
    port text NOT NULL,
    token text NOT NULL UNIQUE
);
CREATE INDEX key_writes_cpu_id ON key_writes (cpu_id);
CREATE TABLE attempts (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at timestamptz NOT NULL,
    station text NOT NULL,
    port text NOT NULL,
    job text NOT NULL,
    code text NOT NULL,
    message text NOT NULL,
    cpu_id text,
    -- The job's own time in ms: from its first byte to the device to its outcome, also in a
    -- loop (there from the poll that found the device), not the time the station waited.
    duration_ms bigint,
    key_fingerprint text,
    token text NOT NULL UNIQUE
);
)sql",
    // 1 -> 2: a key write is kept as started before the key goes to the device, so that one
    // whose station was killed before the result still shows.
    R"sql(
ALTER TABLE key_writes DROP CONSTRAINT key_writes_outcome_check;
ALTER TABLE key_writes ADD CONSTRAINT key_writes_outcome_check
    CHECK (outcome IN ('started', 'verified', 'read_back_wrong', 'refused'));
)sql",
    // 2 -> 3: key custody. No station reads the keys: release_key gives one recorded device's
    // key, at most release_limit times, and keeps every release and refusal. A key rests clear
    // or wrapped (RFC 3394, 40 bytes) under a key-encryption key named by kek; wrapping is
    // deterministic, so UNIQUE still finds one key given to two devices. The row-level policies
    // let a station's role write rows of its own name only (the tables' owner, the
    // administrator, is not bound by them), and key writes only of keys released to it.
    // Functions run with the owner's rights and a pinned search_path: no station can create in
    // those schemas, and pg_temp, which every session may fill, comes last, where none of its
    // tables hides ours (left out, it would be searched first).
    R"sql(
ALTER TABLE keys ALTER COLUMN key DROP NOT NULL;
ALTER TABLE keys ADD COLUMN wrapped_key bytea UNIQUE CHECK (octet_length(wrapped_key) = 40);
ALTER TABLE keys ADD COLUMN kek text;
ALTER TABLE keys ADD CONSTRAINT keys_one_form
    CHECK ((key IS NULL) <> (wrapped_key IS NULL) AND (wrapped_key IS NULL) = (kek IS NULL));
ALTER TABLE devices ADD COLUMN release_count integer NOT NULL DEFAULT 0
    CHECK (release_count >= 0);
-- The server's time of arrival: a verified write is known to follow a release by it.
ALTER TABLE key_writes ADD COLUMN received_at timestamptz NOT NULL DEFAULT now();
CREATE TABLE ledger_settings (
    one_row boolean PRIMARY KEY DEFAULT true CHECK (one_row),
    release_limit integer NOT NULL DEFAULT 3 CHECK (release_limit >= 0)
);
INSERT INTO ledger_settings DEFAULT VALUES;
CREATE TABLE key_releases (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    cpu_id text NOT NULL,
    station text NOT NULL,
    port text NOT NULL,
    login_role text NOT NULL,
    at timestamptz NOT NULL DEFAULT now(),
    outcome text NOT NULL
        CHECK (outcome IN ('released', 'not_recorded', 'limit_reached', 'no_key'))
);
CREATE INDEX key_releases_cpu_id ON key_releases (cpu_id);

CREATE FUNCTION release_key(cpu_id text, station text, port text,
                            OUT outcome text, OUT key bytea, OUT wrapped_key bytea,
                            OUT kek text, OUT release_limit integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp
AS $fn$
DECLARE
    released integer;
BEGIN
    -- As the row-level policies of the station's own tables: rows of its own name only,
    -- unless the session is the owner or bypasses those policies.
    IF release_key.station IS DISTINCT FROM session_user::text AND NOT EXISTS (
        SELECT 1 FROM pg_catalog.pg_roles r WHERE r.rolname = session_user
            AND (r.rolsuper OR r.rolbypassrls OR r.rolname = current_user)) THEN
        RAISE EXCEPTION 'new row violates row-level security policy for table "key_releases"'
            USING ERRCODE = '42501';
    END IF;
    SELECT s.release_limit INTO release_limit FROM ledger_settings s;
    -- Every release of one device's key waits for its row: stations asking at the same
    -- moment are counted one after the other.
    SELECT d.release_count INTO released FROM devices d
        WHERE d.cpu_id = release_key.cpu_id FOR UPDATE;
    IF NOT FOUND THEN
        outcome := 'not_recorded';
    ELSIF NOT EXISTS (SELECT 1 FROM keys k WHERE k.cpu_id = release_key.cpu_id) THEN
        outcome := 'no_key';
    ELSIF released >= release_limit THEN
        outcome := 'limit_reached';
    ELSE
        UPDATE devices d SET release_count = released + 1
            WHERE d.cpu_id = release_key.cpu_id;
        SELECT k.key, k.wrapped_key, k.kek INTO key, wrapped_key, kek
            FROM keys k WHERE k.cpu_id = release_key.cpu_id;
        outcome := 'released';
    END IF;
    INSERT INTO key_releases (cpu_id, station, port, login_role, outcome)
        VALUES (release_key.cpu_id, release_key.station, release_key.port, session_user,
                outcome);
END
$fn$;
REVOKE ALL ON FUNCTION release_key(text, text, text) FROM PUBLIC;

-- For the policy on key writes: stations cannot read key_releases themselves.
CREATE FUNCTION key_released(cpu_id text) RETURNS boolean
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp
AS $fn$
    SELECT EXISTS (SELECT 1 FROM key_releases r
                   WHERE r.cpu_id = $1 AND r.login_role = session_user
                     AND r.outcome = 'released')
$fn$;
REVOKE ALL ON FUNCTION key_released(text) FROM PUBLIC;

ALTER TABLE devices ENABLE ROW LEVEL SECURITY;
CREATE POLICY devices_read ON devices FOR SELECT USING (true);
CREATE POLICY devices_own ON devices FOR INSERT
    WITH CHECK (station = session_user AND release_count = 0);
ALTER TABLE attempts ENABLE ROW LEVEL SECURITY;
CREATE POLICY attempts_read ON attempts FOR SELECT USING (true);
CREATE POLICY attempts_own ON attempts FOR INSERT WITH CHECK (station = session_user);
ALTER TABLE key_writes ENABLE ROW LEVEL SECURITY;
CREATE POLICY key_writes_read ON key_writes FOR SELECT USING (true);
CREATE POLICY key_writes_own ON key_writes FOR INSERT
    WITH CHECK (station = session_user AND public.key_released(cpu_id));
)sql",
    // 3 -> 4: fixture slots and the line's figures. A slot names a place on a fixture, which
    // keeps its name when the adapter behind it is replaced. The figures are defined here once
    // for every consumer (report, dashboard, a viewer's own queries); they run with the
    // caller's rights and read no column of keys, so a viewer's role needs SELECT on the
    // attempts' columns only. Their bodies are SQL-standard (BEGIN ATOMIC): every name is bound
    // when they are made, whatever a caller's search_path, and the planner inlines them into
    // the caller's query with its real window. A SET clause would stop that, and job_figures
    // planned apart, for any window, cost three times the CPU.
    R"sql(
ALTER TABLE attempts ADD COLUMN slot text;
CREATE INDEX attempts_at ON attempts (at);

-- Per job over the attempts in [since, until): the line (station and slot null), each
-- station (slot null) and each named slot of a station. A device is a CPU ID; an attempt
-- that learnt none (a silent device, an upload) counts as a device of its own, tried once.
-- first_passed: devices whose first attempt in the window passed; retested: devices tried
-- more than once; per_hour: devices that passed, per hour of the window up to now; job
-- times (duration_ms, each attempt's from its first byte to the device to its outcome) over
-- every attempt that has one. Each attempt is numbered among its device's at each
-- of the three levels (1: its first there, 2: it was tried again there), so that one pass of
-- grouping sets counts all three; groups compare bytes (COLLATE "C"), as they need equality
-- and not a language's order, which costs several times as much.
CREATE FUNCTION job_figures(since timestamptz, until timestamptz)
RETURNS TABLE (job text, station text, slot text, attempts bigint, passed bigint,
               devices bigint, passed_devices bigint, first_passed bigint, retested bigint,
               first_pass_yield double precision, pass_rate double precision,
               retest_rate double precision, per_hour double precision,
               median_ms double precision, p90_ms double precision)
LANGUAGE sql STABLE
BEGIN ATOMIC
WITH w AS (
    SELECT a.id, a.at, a.job COLLATE "C" AS job, a.station COLLATE "C" AS station,
           a.slot COLLATE "C" AS slot, a.code = 'ok' AS ok, a.duration_ms,
           coalesce(a.cpu_id, '#' || a.id) COLLATE "C" AS device
    FROM public.attempts a WHERE a.at >= $1 AND a.at < $2
), ranked AS (
    SELECT w.*,
           row_number() OVER (PARTITION BY w.job, w.device ORDER BY w.at, w.id) AS r0,
           row_number() OVER (PARTITION BY w.job, w.station, w.device ORDER BY w.at, w.id) AS r1,
           row_number() OVER (PARTITION BY w.job, w.station, w.slot, w.device
                              ORDER BY w.at, w.id) AS r2
    FROM w
), grouped AS (
    SELECT r.job, r.station, r.slot, GROUPING(r.station, r.slot) AS level,
           count(*) AS attempts, count(*) FILTER (WHERE r.ok) AS passed,
           count(*) FILTER (WHERE r.r0 = 1) AS d0, count(*) FILTER (WHERE r.r1 = 1) AS d1,
           count(*) FILTER (WHERE r.r2 = 1) AS d2,
           count(*) FILTER (WHERE r.r0 = 1 AND r.ok) AS f0,
           count(*) FILTER (WHERE r.r1 = 1 AND r.ok) AS f1,
           count(*) FILTER (WHERE r.r2 = 1 AND r.ok) AS f2,
           count(*) FILTER (WHERE r.r0 = 2) AS t0, count(*) FILTER (WHERE r.r1 = 2) AS t1,
           count(*) FILTER (WHERE r.r2 = 2) AS t2,
           count(DISTINCT r.device) FILTER (WHERE r.ok) AS passed_devices,
           percentile_cont(0.5) WITHIN GROUP (ORDER BY r.duration_ms) AS median_ms,
           percentile_cont(0.9) WITHIN GROUP (ORDER BY r.duration_ms) AS p90_ms
    FROM ranked r
    GROUP BY GROUPING SETS ((r.job), (r.job, r.station), (r.job, r.station, r.slot))
    HAVING GROUPING(r.slot) = 1 OR r.slot IS NOT NULL
), picked AS (
    SELECT g.*,
           CASE g.level WHEN 3 THEN g.d0 WHEN 1 THEN g.d1 ELSE g.d2 END AS devices,
           CASE g.level WHEN 3 THEN g.f0 WHEN 1 THEN g.f1 ELSE g.f2 END AS first_passed,
           CASE g.level WHEN 3 THEN g.t0 WHEN 1 THEN g.t1 ELSE g.t2 END AS retested,
           extract(epoch FROM least($2, now()) - $1) / 3600 AS hours
    FROM grouped g
)
SELECT p.job, p.station, p.slot, p.attempts, p.passed, p.devices, p.passed_devices,
       p.first_passed, p.retested, p.first_passed::float8 / p.devices,
       p.passed::float8 / p.attempts, p.retested::float8 / p.devices,
       CASE WHEN p.hours > 0 THEN p.passed_devices / p.hours END, p.median_ms, p.p90_ms
FROM picked p
ORDER BY p.job, p.level DESC, p.station, p.slot;
END;

-- Failed attempts in [since, until) by code, most frequent first: for all jobs (job and
-- station null), per job (station null) and per job and station.
CREATE FUNCTION failure_counts(since timestamptz, until timestamptz)
RETURNS TABLE (job text, station text, code text, count bigint)
LANGUAGE sql STABLE
BEGIN ATOMIC
SELECT a.job, a.station, a.code, count(*) FROM public.attempts a
WHERE a.at >= $1 AND a.at < $2 AND a.code <> 'ok'
GROUP BY GROUPING SETS ((a.code), (a.job, a.code), (a.job, a.station, a.code))
ORDER BY count(*) DESC, a.code, a.job NULLS FIRST, a.station NULLS FIRST;
END;

-- Devices that passed, per hour (of the session's time zone), job and station.
CREATE FUNCTION hourly_devices(since timestamptz, until timestamptz)
RETURNS TABLE (hour timestamptz, job text, station text, devices bigint)
LANGUAGE sql STABLE
BEGIN ATOMIC
SELECT date_trunc('hour', a.at), a.job, a.station,
       count(DISTINCT coalesce(a.cpu_id, '#' || a.id))
FROM public.attempts a WHERE a.at >= $1 AND a.at < $2 AND a.code = 'ok'
GROUP BY 1, 2, 3 ORDER BY 1, 2, 3;
END;
)sql",
    // 4 -> 5: stations write through functions only. No station or viewer holds a table
    // privilege that writes: a record, an attempt, a key write and a release each go through a
    // function of the administrator's that sets every server-side value itself (ids, times of
    // arrival, the login role kept with a release), refuses a station name other than the
    // session's role, and bounds every text (length, form, no control characters). A key leaves
    // the database in two steps: release_key counts and keeps the release and answers with a
    // release token; released_key gives the key only for that token once the release is
    // committed, in another transaction, within a minute and once, so that however a caller
    // frames its statements (a transaction it rolls back, a savepoint, a cursor) no key goes
    // out without its release on record. kek_check gives stations a value wrapped under the
    // line's key-encryption key, so that a station with another key finds out before it asks
    // for any release.
    R"sql(
ALTER TABLE attempts ADD COLUMN received_at timestamptz;
UPDATE attempts SET received_at = least(at, now());
ALTER TABLE attempts ALTER COLUMN received_at SET DEFAULT now(),
    ALTER COLUMN received_at SET NOT NULL;
CREATE INDEX attempts_received_at ON attempts (received_at);
ALTER TABLE key_releases ADD COLUMN release_token text UNIQUE,
    ADD COLUMN xact xid8, ADD COLUMN key_taken_at timestamptz, ADD COLUMN request text;
CREATE INDEX key_releases_request ON key_releases (request);
-- The slots each station named: a station may name a bounded number of them.
CREATE TABLE station_slots (
    station text NOT NULL,
    slot text NOT NULL,
    PRIMARY KEY (station, slot)
);
INSERT INTO station_slots SELECT DISTINCT station, slot FROM attempts WHERE slot IS NOT NULL;
CREATE TABLE kek_canary (
    one_row boolean PRIMARY KEY DEFAULT true CHECK (one_row),
    kek text NOT NULL,
    wrapped bytea NOT NULL CHECK (octet_length(wrapped) = 40)
);

-- The roles that may write the tables today lose that right; the ones that could release keys
-- or read the attempts' times keep doing what they did through the new functions and column.
CREATE TEMPORARY TABLE upgrade_grantees ON COMMIT DROP AS
SELECT DISTINCT a.grantee, 'station' AS kind
FROM pg_proc p, aclexplode(p.proacl) a
WHERE p.oid = 'public.release_key(text, text, text)'::regprocedure AND a.grantee <> p.proowner
    AND a.grantee <> 0
UNION
SELECT DISTINCT a.grantee, 'reader'
FROM pg_attribute t, aclexplode(t.attacl) a
WHERE t.attrelid = 'public.attempts'::regclass AND t.attname = 'at'
    AND a.privilege_type = 'SELECT' AND a.grantee <> 0
UNION
SELECT DISTINCT a.grantee, 'reader'
FROM pg_class c, aclexplode(c.relacl) a
WHERE c.oid = 'public.attempts'::regclass AND a.privilege_type = 'SELECT'
    AND a.grantee <> c.relowner AND a.grantee <> 0
UNION
SELECT DISTINCT a.grantee, 'writer'
FROM pg_class c, aclexplode(c.relacl) a
WHERE c.relnamespace = 'public'::regnamespace AND a.grantee <> c.relowner
    AND a.privilege_type IN ('INSERT', 'UPDATE', 'DELETE', 'TRUNCATE')
UNION
SELECT DISTINCT a.grantee, 'writer'
FROM pg_class c, pg_attribute t, aclexplode(t.attacl) a
WHERE c.relnamespace = 'public'::regnamespace AND t.attrelid = c.oid
    AND a.grantee <> c.relowner AND a.privilege_type IN ('INSERT', 'UPDATE');
DO $do$
DECLARE
    role text;
BEGIN
    REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON ALL TABLES IN SCHEMA public FROM PUBLIC;
    FOR role IN SELECT DISTINCT g.grantee::regrole::text FROM upgrade_grantees g
                WHERE g.kind = 'writer' AND g.grantee <> 0 LOOP
        EXECUTE format('REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON ALL TABLES IN SCHEMA public '
                       'FROM %s', role);
    END LOOP;
END
$do$;
DROP FUNCTION release_key(text, text, text);

-- The session may act as any station: the ledger's owner, or a role above row-level security.
CREATE FUNCTION session_privileged() RETURNS boolean
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp
AS $fn$
    SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_roles r WHERE r.rolname = session_user
                   AND (r.rolsuper OR r.rolbypassrls OR r.rolname = current_user))
$fn$;

-- value when it is at most longest characters, of no control character and matches pattern
-- (when given); NULL for NULL. Refuses (22023) naming what.
CREATE FUNCTION text_checked(what text, value text, longest integer, pattern text DEFAULT NULL)
RETURNS text
LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp
AS $fn$
BEGIN
    IF value IS NULL THEN
        RETURN NULL;
    END IF;
    IF length(value) > longest THEN
        RAISE EXCEPTION '% is % characters long; the ledger takes at most %', what,
            length(value), longest USING ERRCODE = '22023';
    END IF;
    IF value ~ '[\x01-\x1f\x7f-\x9f]' THEN
        RAISE EXCEPTION '% holds a control character', what USING ERRCODE = '22023';
    END IF;
    IF pattern IS NOT NULL AND value !~ pattern THEN
        RAISE EXCEPTION '% is not of the form the ledger takes (%)', what, pattern
            USING ERRCODE = '22023';
    END IF;
    RETURN value;
END
$fn$;

-- station, when it may be the session's (its own role, or any for the privileged). KS001:
-- a row of another station.
CREATE FUNCTION station_checked(station text) RETURNS text
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, public, pg_temp
AS $fn$
BEGIN
    PERFORM text_checked('the station name', station, 63, '.');
    IF station IS DISTINCT FROM session_user::text AND NOT session_privileged() THEN
        RAISE EXCEPTION 'the ledger role % may only write rows of station %, not of %',
            session_user, session_user, station USING ERRCODE = 'KS001';
    END IF;
    RETURN station;
END
$fn$;

-- A station's time of a row: at most a week old and an hour ahead of the server's clock (the
-- station's clock is wrong otherwise), and never later than now.
CREATE FUNCTION time_checked(what text, at timestamptz) RETURNS timestamptz
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp
AS $fn$
BEGIN
    IF at IS NULL OR at < now() - interval '7 days' OR at > now() + interval '1 hour' THEN
        RAISE EXCEPTION '% (%) is more than a week before or an hour after the ledger''s '
            'time (%): check the station''s clock', what, at, now() USING ERRCODE = '22023';
    END IF;
    RETURN least(at, now());
END
$fn$;

-- Records cpu_id for station and port; true when this call added it, false when a record of
-- it was there (its attempt_token tells whose).
CREATE FUNCTION record_device(cpu_id text, station text, port text, attempt_token text)
RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp
AS $fn$
BEGIN
    INSERT INTO devices (cpu_id, station, port, attempt_token)
    VALUES (text_checked('the CPU ID', record_device.cpu_id, 64, '^[0-9A-F]+$'),
            station_checked(record_device.station),
            text_checked('the port', record_device.port, 255, '.'),
            text_checked('the token', record_device.attempt_token, 64, '^[0-9A-Za-z]+$'))
    ON CONFLICT ON CONSTRAINT devices_pkey DO NOTHING;
    RETURN FOUND;
END
$fn$;

CREATE FUNCTION add_attempt(at timestamptz, station text, port text, job text, code text,
                            message text, cpu_id text, duration_ms bigint,
                            key_fingerprint text, token text, slot text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp
AS $fn$
BEGIN
    PERFORM station_checked(add_attempt.station);
    IF add_attempt.duration_ms < 0 OR add_attempt.duration_ms > 7 * 24 * 3600 * 1000 THEN
        RAISE EXCEPTION 'the job time % ms is not one the ledger takes',
            add_attempt.duration_ms USING ERRCODE = '22023';
    END IF;
    IF add_attempt.slot IS NOT NULL THEN
        INSERT INTO station_slots (station, slot)
        VALUES (add_attempt.station,
                text_checked('the slot', add_attempt.slot, 32, '^[A-Za-z0-9._-]+$'))
        ON CONFLICT DO NOTHING;
        IF FOUND AND (SELECT count(*) FROM station_slots s
                      WHERE s.station = add_attempt.station) > 256 THEN
            RAISE EXCEPTION 'station % has named 256 fixture slots already; the ledger takes no '
                'more', add_attempt.station USING ERRCODE = '22023';
        END IF;
    END IF;
    INSERT INTO attempts (at, station, port, job, code, message, cpu_id, duration_ms,
                          key_fingerprint, token, slot)
    VALUES (time_checked('the attempt''s time', add_attempt.at), add_attempt.station,
            text_checked('the port', add_attempt.port, 255, '.'),
            text_checked('the job', add_attempt.job, 32, '^[a-z-]+$'),
            text_checked('the code', add_attempt.code, 32, '^[a-z_]+$'),
            text_checked('the message', add_attempt.message, 2000),
            text_checked('the CPU ID', add_attempt.cpu_id, 64, '^[0-9A-F]+$'),
            add_attempt.duration_ms,
            text_checked('the key fingerprint', add_attempt.key_fingerprint, 64, '^[0-9a-f]+$'),
            text_checked('the token', add_attempt.token, 64, '^[0-9A-Za-z]+$'), add_attempt.slot)
    ON CONFLICT ON CONSTRAINT attempts_token_key DO NOTHING;
END
$fn$;

-- A key write of a key released to the session's role; received_at is the server's.
CREATE FUNCTION add_key_write(written_at timestamptz, station text, port text, cpu_id text,
                              key_fingerprint text, outcome text, token text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp
AS $fn$
BEGIN
    PERFORM station_checked(add_key_write.station);
    PERFORM text_checked('the CPU ID', add_key_write.cpu_id, 64, '^[0-9A-F]+$');
    IF NOT session_privileged() AND NOT key_released(add_key_write.cpu_id) THEN
        RAISE EXCEPTION 'no key of CPU ID % was released to the ledger role %',
            add_key_write.cpu_id, session_user USING ERRCODE = 'KS002';
    END IF;
    INSERT INTO key_writes (written_at, station, port, cpu_id, key_fingerprint, outcome, token)
    VALUES (time_checked('the key write''s time', add_key_write.written_at),
            add_key_write.station, text_checked('the port', add_key_write.port, 255, '.'),
            add_key_write.cpu_id,
            text_checked('the key fingerprint', add_key_write.key_fingerprint, 64, '^[0-9a-f]+$'),
            text_checked('the outcome', add_key_write.outcome, 32, '^[a-z_]+$'),
            text_checked('the token', add_key_write.token, 64, '^[0-9A-Za-z]+$'))
    ON CONFLICT ON CONSTRAINT key_writes_token_key DO NOTHING;
END
$fn$;

-- The first step of a release: counts it and keeps it, and answers with its token (released
-- only). Every release of one device's key waits for its row: stations asking at the same
-- moment are counted one after the other. request: the station's own token for the call, by
-- which release_kept finds out later whether a call it gave up on was kept.
CREATE FUNCTION release_key(cpu_id text, station text, port text, request text,
                            OUT outcome text, OUT release text, OUT release_limit integer)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp
AS $fn$
DECLARE
    released integer;
BEGIN
    PERFORM station_checked(release_key.station);
    PERFORM text_checked('the port', release_key.port, 255, '.');
    PERFORM text_checked('the CPU ID', release_key.cpu_id, 64, '^[0-9A-F]+$');
    PERFORM text_checked('the request', release_key.request, 64, '^[0-9A-Za-z]+$');
    SELECT s.release_limit INTO release_limit FROM ledger_settings s;
    SELECT d.release_count INTO released FROM devices d
        WHERE d.cpu_id = release_key.cpu_id FOR UPDATE;
    IF NOT FOUND THEN
        outcome := 'not_recorded';
    ELSIF NOT EXISTS (SELECT 1 FROM keys k WHERE k.cpu_id = release_key.cpu_id) THEN
        outcome := 'no_key';
    ELSIF released >= release_limit THEN
        outcome := 'limit_reached';
    ELSE
        UPDATE devices d SET release_count = released + 1
            WHERE d.cpu_id = release_key.cpu_id;
        outcome := 'released';
        release := gen_random_uuid()::text;
    END IF;
    INSERT INTO key_releases (cpu_id, station, port, login_role, outcome, release_token, xact,
                              request)
        VALUES (release_key.cpu_id, release_key.station, release_key.port, session_user,
                outcome, release, CASE WHEN release IS NOT NULL THEN pg_current_xact_id() END,
                release_key.request);
END
$fn$;

-- The outcome of the session's role's release_key call of request; NULL when none was kept.
CREATE FUNCTION release_kept(request text) RETURNS text
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp
AS $fn$
    SELECT r.outcome FROM key_releases r
    WHERE r.request = $1 AND r.login_role = session_user LIMIT 1
$fn$;

-- The second step: the key of a release of this station and login role that was committed
-- (in a transaction that is not the caller's), less than a minute ago, and whose key was not
-- taken yet. KS003 for anything else.
CREATE FUNCTION released_key(release text, station text,
                             OUT key bytea, OUT wrapped_key bytea, OUT kek text)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp
AS $fn$
DECLARE
    found_release record;
BEGIN
    PERFORM station_checked(released_key.station);
    SELECT r.id, r.cpu_id, r.station, r.login_role, r.at, r.xact, r.key_taken_at
        INTO found_release FROM key_releases r
        WHERE r.release_token = released_key.release AND r.outcome = 'released' FOR UPDATE;
    IF NOT FOUND OR found_release.station IS DISTINCT FROM released_key.station
            OR found_release.login_role IS DISTINCT FROM session_user::text THEN
        RAISE EXCEPTION 'the ledger holds no release % of station %', released_key.release,
            released_key.station USING ERRCODE = 'KS003';
    END IF;
    IF pg_xact_status(found_release.xact) IS DISTINCT FROM 'committed' THEN
        RAISE EXCEPTION 'the release of the key of CPU ID % is not committed: a key is given '
            'only for a release kept in the ledger', found_release.cpu_id USING ERRCODE = 'KS003';
    END IF;
    IF found_release.key_taken_at IS NOT NULL THEN
        RAISE EXCEPTION 'the key of this release of CPU ID % was given already',
            found_release.cpu_id USING ERRCODE = 'KS003';
    END IF;
    IF found_release.at < now() - interval '1 minute' THEN
        RAISE EXCEPTION 'the release of the key of CPU ID % is more than a minute old',
            found_release.cpu_id USING ERRCODE = 'KS003';
    END IF;
    UPDATE key_releases r SET key_taken_at = now() WHERE r.id = found_release.id;
    -- The release itself was committed durably; that its key was taken needs no wait for the
    -- disk (a crash right after loses the mark, and the key may be taken once more within the
    -- minute, still under that release).
    PERFORM set_config('synchronous_commit', 'off', true);
    SELECT k.key, k.wrapped_key, k.kek INTO key, wrapped_key, kek
        FROM keys k WHERE k.cpu_id = found_release.cpu_id;
END
$fn$;

-- A value wrapped under the line's key-encryption key (never a device's key), for stations to
-- try theirs on; without one, the label of a key-encryption key the keys are wrapped under
-- (NULL: the keys are clear).
CREATE FUNCTION kek_check(OUT kek text, OUT wrapped bytea)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp
AS $fn$
BEGIN
    SELECT c.kek, c.wrapped INTO kek, wrapped FROM kek_canary c;
    IF NOT FOUND THEN
        SELECT k.kek INTO kek FROM keys k WHERE k.kek IS NOT NULL LIMIT 1;
    END IF;
END
$fn$;

REVOKE ALL ON FUNCTION session_privileged(), text_checked(text, text, integer, text),
    station_checked(text), time_checked(text, timestamptz),
    record_device(text, text, text, text),
    add_attempt(timestamptz, text, text, text, text, text, text, bigint, text, text, text),
    add_key_write(timestamptz, text, text, text, text, text, text),
    release_key(text, text, text, text), release_kept(text), released_key(text, text),
    kek_check() FROM PUBLIC;
DO $do$
DECLARE
    grantee record;
BEGIN
    FOR grantee IN SELECT DISTINCT g.grantee::regrole::text AS role, g.kind
                   FROM upgrade_grantees g WHERE g.kind IN ('station', 'reader') LOOP
        IF grantee.kind = 'reader' THEN
            EXECUTE format('GRANT SELECT (received_at) ON attempts TO %s', grantee.role);
            CONTINUE;
        END IF;
        EXECUTE format('GRANT EXECUTE ON FUNCTION record_device(text, text, text, text), '
                       'add_attempt(timestamptz, text, text, text, text, text, text, bigint, '
                       'text, text, text), add_key_write(timestamptz, text, text, text, text, '
                       'text, text), release_key(text, text, text, text), release_kept(text), '
                       'released_key(text, text), kek_check() TO %s', grantee.role);
    END LOOP;
END
$do$;
)sql",
};
// Steps has no written size, so its length is the number of scripts, now five, and the build fails
// unless SchemaVersion is raised together with a new script. This also keeps Steps[version] inside
// the array for versions below SchemaVersion. New scripts belong at the end: one put in the middle
// would shift the later indexes, and a ledger at version 3 would then be given a different script
// as its next step.
static_assert(std::size(Steps) == SchemaVersion);

// The version the ledger holds, 0 when the table is empty; throws when the table is missing.
int StoredVersion(PgConnection &connection) {
    // An aggregate without GROUP BY returns exactly one row even from an empty table, so reading
    // row 0, column 0 needs no check of the row count. There max is NULL, which coalesce turns
    // into 0: that is what InitSchema finds right after it has created the table, and it makes the
    // upgrade begin at Steps[0]. Should the table hold several rows, the highest version counts.
    const PgResult result = connection.Exec("SELECT coalesce(max(version), 0) FROM schema_version");
    // toInt gives 0 for text that is no number, the same value as an empty table gives. The
    // integer type of the column and the coalesce in the query keep such text from arising, so 0
    // here means that no step has been recorded.
    return result.Value(0, 0).toInt();
}

// Shared by InitSchema and CheckSchema, so that both refuse a newer ledger with the same words.
// The noreturn mark is part of the contract: callers write no return after the call, and the code
// below it relies on the version being at most SchemaVersion. A variant that merely logged would
// let CheckSchema run on and describe a newer ledger as older.
[[noreturn]] void Newer(int version) {
    // Each arg call fills the lowest-numbered marker still left, so the ledger's version must come
    // first and the program's second. With a ledger at version 6 and a program at 5 the text reads
    // "version 6, newer than this program knows (5)". The advice is to change the program because
    // the steps lead upwards only: there is no script that would take the ledger back.
    throw SchemaError(QStringLiteral("the ledger's schema is version %1, newer than this "
                                     "program knows (%2): use a newer kestrane-station")
                          .arg(version)
                          .arg(SchemaVersion)
                          .toStdString());
}

} // namespace

// Brings the ledger from whatever version it holds to target, and returns the version it held
// before. target may be below SchemaVersion, which stops at an older schema, but not above it, as
// the loop reads Steps up to index target - 1. A ledger already at or beyond target, up to
// SchemaVersion, is left as it is. The connection's role becomes the owner of what the steps
// create, and their SECURITY DEFINER functions run with that owner's rights, so it must be the
// administrator's role and not a station's.
int InitSchema(PgConnection &connection, int target) {
    // PostgreSQL runs schema changes inside transactions, so the steps and the version number take
    // effect together: an upgrade from 3 that fails in Steps[4] must not leave the work of
    // Steps[3] behind under the number 3. Steps[4] depends on this as well, since its table
    // upgrade_grantees is dropped at commit and is still read by its last block. In return, a step
    // cannot hold a command that PostgreSQL refuses inside a transaction, such as CREATE INDEX
    // CONCURRENTLY or VACUUM.
    return InTransaction(connection, [&] {
        // Two inits at once: the second waits here, until the first committed, and then finds
        // the work done (a lock on the table would come too late for its creation).
        connection.Exec("SELECT pg_advisory_xact_lock(4751270341)");
        // This table is made here and not in Steps, because its number must be readable before the
        // first step can be chosen. In a database that has it, the statement changes nothing; in a
        // new one it leaves an empty table, which reads as version 0. The name carries no schema,
        // like the tables in Steps, while some steps also name public.attempts and
        // public.key_released outright, so the connection's search_path must make public the place
        // where new tables go.
        connection.Exec("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
        // The read has to come after the lock. If two inits both read 3 before either held it,
        // both would run Steps[3], and the second would fail on adding the slot column again. It
        // also has to come after the table's creation, as StoredVersion throws when the table is
        // missing. The value is kept unchanged for the comparison below and for the return, while
        // the loop counts with a variable of its own.
        const int before = StoredVersion(connection);
        // The comparison is with SchemaVersion and not with target: a ledger at 5 with target 3 is
        // no error and merely stays at 5, while one at 6 is unknown to this program. Without this
        // test the loop would do nothing for version 6 and the function would return as if the
        // ledger were usable. Nothing has been changed at this point, since a ledger that holds a
        // version number already had its table.
        if (before > SchemaVersion)
            Newer(before);
        // From version 3 to target 5 this runs Steps[3] and then Steps[4]; an empty database gets
        // the five scripts from Steps[0] on. The order cannot change, because later scripts alter
        // what earlier ones made: Steps[1] replaces the outcome check of key_writes from Steps[0],
        // and Steps[4] drops the release_key of Steps[2]. Each script is one text of many
        // statements with semicolons inside function bodies, so cutting it at semicolons would
        // break it.
        for (int version = before; version < target; ++version)
            connection.ExecScript(Steps[version]);
        // Without this condition, a call with target 3 on a ledger at version 5 would store 3
        // although the schema is still that of 5. The next init would then start again at Steps[3]
        // and fail, as the slot column is already there. When before equals target the row is
        // right as it stands, and repeating an init writes nothing to the table.
        if (before < target) {
            // Deleting and inserting serves a new ledger and an upgraded one alike: on an empty
            // table an UPDATE would find no row to change, and the version would stay 0. The table
            // has no constraint that limits it to one row, so this pair is what keeps it at one.
            // Other sessions do not see the moment between the two statements, because they go on
            // reading the old row until the commit.
            connection.Exec("DELETE FROM schema_version");
            // In this branch the loop has ended with its counter at target, so the number stored
            // is the version the scripts have just produced. It is written after the last script,
            // and an exception from one of them leaves the function's body before the new number
            // is set. The value travels as text, "5" for version 5, and the server reads it as the
            // integer the column holds.
            connection.Exec("INSERT INTO schema_version (version) VALUES ($1)",
                            {QByteArray::number(target)});
        }
        // The old version tells the caller what happened: 0 means that the ledger was created by
        // this call, 3 with target 5 means that it was upgraded, and a value equal to target means
        // that there was nothing to do. The new version is not returned; it is the larger of this
        // value and target.
        return before;
    });
}

// Returns quietly when the ledger holds exactly SchemaVersion and throws otherwise; it creates and
// upgrades nothing. Equality is required because a step can remove things as well as add them:
// Steps[4] drops the release_key with three arguments, so a program written for version 4 would
// fail on a ledger at 5, just as one written for 5 would miss record_device on a ledger at 4.
// Errors that say nothing about the schema leave as the LedgerError they were.
void CheckSchema(PgConnection &connection) {
    // Declared outside the try block because the comparisons after it need the value. Each path
    // that reaches them has set it anew, either from the table or to 0 in the handler.
    int version = 0;
    // The block covers the read alone, so the SchemaErrors thrown further down cannot end up in
    // this handler. On a database without the table the SELECT itself fails, and PostgreSQL then
    // refuses further commands in a transaction that was open around it until that is rolled back.
    // A caller that wants to carry on after such an answer should therefore make this check
    // outside a transaction.
    try {
        // No lock is taken here, so the check does not queue behind the advisory lock of a running
        // init. Until that init commits, this read sees the state before it: the old version
        // number, or no table at all if the ledger is just being created. A half-finished upgrade
        // is therefore not mistaken for a finished one.
        version = StoredVersion(connection);
    } catch (const LedgerError &error) {
        // 42P01: no such table. Anything else (a lost connection) is no schema matter.
        if (error.ErrorKind() != LedgerError::Kind::Refused || error.SqlState() != "42P01")
            throw;
        // Reached when the server answered and said that the table does not exist. The value is
        // the one StoredVersion gives for an empty table, so a database that was never set up and
        // one whose version table holds no row get the same message below. A role that may not
        // read the table gets a different SQLSTATE, 42501, and is not told that the ledger is
        // missing: that error is thrown on.
        version = 0;
    }
    // The usual case leaves here, after a single query. From this point on the versions differ,
    // and the tests below merely choose the message that fits.
    if (version == SchemaVersion)
        return;
    // This has to be settled before the last message, which takes for granted that the ledger is
    // behind the program. As Newer does not return, the version below this line is less than
    // SchemaVersion: with five steps, at most 4.
    if (version > SchemaVersion)
        Newer(version);
    // Version 0 is set apart from the older versions because there is nothing to upgrade. Without
    // this test the last throw would report a schema of version 0 for a database that may hold no
    // ledger at all. The remedy is the same command in both cases, since InitSchema starts from 0
    // as it does from a later version.
    if (version == 0)
        throw SchemaError("the database holds no device ledger: run kestrane-station ledger init");
    // What remains are the versions between an empty ledger and the current one, 1 to 4 as
    // InitSchema stores them. For a ledger at 3 the text says "version 3, older than this
    // program's (5)", and InitSchema with target 5 would then run the two scripts it lacks. The
    // check does not do this itself: an upgrade changes tables and grants for the whole line and
    // needs the owner's rights, which a station's role does not have.
    throw SchemaError(QStringLiteral("the ledger's schema is version %1, older than this "
                                     "program's (%2): run kestrane-station ledger init to "
                                     "upgrade it")
                          .arg(version)
                          .arg(SchemaVersion)
                          .toStdString());
}

} // namespace kestrane::ledger

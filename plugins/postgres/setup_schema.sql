-- Gives the profile schema to the administrator role that runs this file and lets the stations
-- and the readers do only what they need. Run it as that role (psql -v ON_ERROR_STOP=1 -f) after
-- the same role brought the schema up to date with `upctl --source URI contexts`; run it again
-- after every upgrade of the plug-in. A superuser, or a member of the role that owns the schema
-- now, may take it over.
--
-- Stations log in as roles that are members of userprofile_stations, readers (who look at the
-- view profiles) of userprofile_readers. Neither may create anything in the schema, so neither
-- can put code of its own where another role, a superuser included, would run it.
DO $setup$
DECLARE
  found record;
BEGIN
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'userprofile_stations') THEN
    CREATE ROLE userprofile_stations NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = 'userprofile_readers') THEN
    CREATE ROLE userprofile_readers NOLOGIN;
  END IF;
  IF (SELECT max(version) FROM userprofile.schema_version) IS DISTINCT FROM 5 THEN
    RAISE EXCEPTION 'the profile schema is not at version 5: bring it up to date as this role first';
  END IF;

  -- Whoever owns an object may replace it; only this role shall.
  EXECUTE format('ALTER SCHEMA userprofile OWNER TO %I', current_user);
  FOR found IN
    SELECT c.oid::regclass AS name FROM pg_catalog.pg_class c
    JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
    WHERE n.nspname = 'userprofile' AND c.relkind IN ('r', 'v', 'p')
  LOOP
    EXECUTE format('ALTER TABLE %s OWNER TO %I', found.name, current_user);
  END LOOP;
  FOR found IN
    SELECT p.oid::regprocedure AS name FROM pg_catalog.pg_proc p
    JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace
    WHERE n.nspname = 'userprofile'
  LOOP
    EXECUTE format('ALTER ROUTINE %s OWNER TO %I', found.name, current_user);
  END LOOP;
END
$setup$;

-- The function behind the view runs as whoever reads it, with the system's functions only.
ALTER FUNCTION userprofile.readable_text(bytea) SECURITY INVOKER SET search_path = pg_catalog, pg_temp;

REVOKE ALL ON SCHEMA userprofile FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA userprofile FROM PUBLIC;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA userprofile FROM PUBLIC;
REVOKE CREATE ON SCHEMA userprofile FROM userprofile_stations, userprofile_readers;

GRANT USAGE ON SCHEMA userprofile TO userprofile_stations, userprofile_readers;
-- Stations read, write and lock rows; the contexts' identity needs its sequence.
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA userprofile TO userprofile_stations;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA userprofile TO userprofile_stations;
GRANT SELECT ON ALL TABLES IN SCHEMA userprofile TO userprofile_readers;

-- One vm-statuses request as the dispatcher meets the database, each statement standing alone
-- (no BEGIN/COMMIT) as the service runs them. Variables (bench/road_pgbench sets them):
-- :uid the caller; :per_client 1 gives each client its own session (cookie
-- 'pgbench-cookie-<uid>-<client>'), 0 one session for all; :r makes the request's id.
-- Written so that every query mode (-M simple, extended, prepared) runs it.
\set r random(1, 9223372036854775807)
\set k :client_id * :per_client
-- the admission, on one connection without a transaction: the session lookup with its refresh
-- (written at most once a second), the endpoint lists and the grants' generation, then the claim
-- with the journal row; the grants are read only after a change of them (the service keeps them
-- by their generation)
WITH s AS (SELECT s.id AS "A_id", s.uid AS "A_uid", s.token AS "A_token", s.cookie AS "A_cookie", s.ts AS "A_ts", u.id AS "B_id", u.name AS "B_name", u.fullname AS "B_fullname", u.user_params AS "B_user_params", u.active AS "B_active", u.created AS "B_created", u.modified AS "B_modified", u.req_log AS "B_req_log", u.gi_account AS "B_gi_account", u.failed_login_attempts AS "B_failed_login_attempts", u.first_failed_at AS "B_first_failed_at", u.locked_until AS "B_locked_until", u.must_change_password AS "B_must_change_password" FROM management.user_session s LEFT JOIN management.an_user u ON s.uid = u.id WHERE s.cookie = 'pgbench-cookie-' || :uid::text || '-' || :k::text AND s.ts > now() - interval '10 hours' LIMIT 1), touched AS (UPDATE management.user_session t SET ts = now() FROM s WHERE t.id = s."A_id" AND s."B_active" IS TRUE AND s."A_ts" < now() - interval '1 second' RETURNING t.id) SELECT s.*, (EXISTS (SELECT 1 FROM touched) OR (s."B_active" IS TRUE AND s."A_ts" >= now() - interval '1 second')) AS refreshed, (SELECT g.n FROM management.grants_generation g) AS grants_generation, COALESCE((SELECT json_agg(v.vhost ORDER BY v.vhost) FROM management.valid_user_vhosts v WHERE v.user_id = s."A_uid"), '[]'::json) AS vhosts, COALESCE((SELECT json_agg(r.remote ORDER BY r.remote) FROM management.valid_user_remotes r WHERE r.user_id = s."A_uid"), '[]'::json) AS remotes FROM s;
WITH claimed AS (INSERT INTO management.api_request_claim (id, ts, instance, nonce) VALUES (md5(:r::text)::uuid, now(), 'pgbench', md5(:r::text || 'n')::uuid) ON CONFLICT (id) DO NOTHING RETURNING id), journalled AS (INSERT INTO management.api_request (id, ts, method, params, replied, process_result, response, reply_time, sync_req, an_user) SELECT id, now(), 'vm-statuses', '{"auth":{"uid":1}}', false, NULL, NULL, NULL, true, :uid FROM claimed ON CONFLICT (id) DO NOTHING RETURNING id) SELECT EXISTS (SELECT 1 FROM claimed) AS claimed, EXISTS (SELECT 1 FROM journalled) AS journalled;
-- the method's own read
SELECT id, name FROM vm.status;
-- the outcome from the reply text, then replied once published (the service gathers these marks,
-- many rows to a statement, so this one-row form is the most it costs)
UPDATE management.api_request SET replied = false, process_result = 200, response = '{"jsonrpc":"2.0","result":{}}', reply_time = now() WHERE id = md5(:r::text)::uuid;
UPDATE management.api_request SET replied = true WHERE id = ANY(ARRAY[md5(:r::text)::uuid]) AND replied IS NOT TRUE;

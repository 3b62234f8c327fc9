-- One vm-statuses request as the dispatcher meets the database, each statement in a
-- transaction of its own as the service runs them. Variables (bench/road_pgbench sets them):
-- :uid the caller, :sid his session (cookie 'pgbench-cookie-<uid>'); :r makes the request's id.
-- Written so that every query mode (-M simple, extended, prepared) runs it.
\set r random(1, 9223372036854775807)
-- the claim, then the journal row
INSERT INTO management.api_request_claim (id, ts) VALUES (md5(:r::text)::uuid, now()) ON CONFLICT (id) DO NOTHING;
INSERT INTO management.api_request (id, ts, method, params, replied, process_result, response, reply_time, sync_req, an_user) VALUES (md5(:r::text)::uuid, now(), 'vm-statuses', '{"auth":{"cookie":"***"}}', false, NULL, NULL, NULL, true, :uid);
-- the session lookup and its refresh
SELECT s.id AS "A_id", s.uid AS "A_uid", s.token AS "A_token", s.cookie AS "A_cookie", s.ts AS "A_ts", u.id AS "B_id", u.name AS "B_name", u.fullname AS "B_fullname", u.user_params AS "B_user_params", u.active AS "B_active", u.created AS "B_created", u.modified AS "B_modified", u.req_log AS "B_req_log", u.gi_account AS "B_gi_account", u.failed_login_attempts AS "B_failed_login_attempts", u.first_failed_at AS "B_first_failed_at", u.locked_until AS "B_locked_until", u.must_change_password AS "B_must_change_password" FROM management.user_session s LEFT JOIN management.an_user u ON s.uid = u.id WHERE s.cookie = 'pgbench-cookie-' || :uid::text AND s.ts > now() - interval '10 hours' LIMIT 1;
UPDATE management.user_session SET ts = now() WHERE id = :sid;
-- the endpoint check
SELECT user_id, vhost FROM management.valid_user_vhosts WHERE user_id = :uid ORDER BY vhost;
SELECT user_id, remote FROM management.valid_user_remotes WHERE user_id = :uid ORDER BY remote;
-- the authorisation read
SELECT ur.role_id, mp.privilege_id, ps.attr_id, urs.value FROM management.method m JOIN management.method_privilege mp ON mp.method_id = m.id JOIN management.role_privilege rp ON rp.privilege_id = mp.privilege_id JOIN management.user_role ur ON ur.role_id = rp.role_id AND ur.user_id = :uid JOIN management.privilege_scope ps ON ps.privilege_id = mp.privilege_id JOIN management.scope_attribute sa ON sa.id = ps.attr_id AND sa.self_referencing = false JOIN management.user_role_scope urs ON urs.user_id = ur.user_id AND urs.role_id = ur.role_id AND urs.attr_id = ps.attr_id WHERE m.name = 'vm-statuses' UNION ALL SELECT ur.role_id, mp.privilege_id, ps.attr_id, ur.user_id AS value FROM management.method m JOIN management.method_privilege mp ON mp.method_id = m.id JOIN management.role_privilege rp ON rp.privilege_id = mp.privilege_id JOIN management.user_role ur ON ur.role_id = rp.role_id AND ur.user_id = :uid JOIN management.privilege_scope ps ON ps.privilege_id = mp.privilege_id JOIN management.scope_attribute sa ON sa.id = ps.attr_id AND sa.self_referencing = true WHERE m.name = 'vm-statuses' UNION ALL SELECT ur.role_id, mp.privilege_id, NULL::integer AS attr_id, NULL::integer AS value FROM management.method m JOIN management.method_privilege mp ON mp.method_id = m.id JOIN management.role_privilege rp ON rp.privilege_id = mp.privilege_id JOIN management.user_role ur ON ur.role_id = rp.role_id AND ur.user_id = :uid WHERE m.name = 'vm-statuses' AND (NOT EXISTS (SELECT 1 FROM management.privilege_scope ps WHERE ps.privilege_id = mp.privilege_id) OR NOT EXISTS (SELECT 1 FROM management.user_role_scope urs WHERE urs.user_id = ur.user_id AND urs.role_id = ur.role_id)) AND (NOT EXISTS (SELECT 1 FROM management.role_scopes rs WHERE rs.role_id = ur.role_id) OR EXISTS (SELECT 1 FROM management.user_role_scope urs WHERE urs.user_id = ur.user_id AND urs.role_id = ur.role_id));
-- the method's own read
SELECT id, name FROM vm.status;
-- the outcome, then replied once published
UPDATE management.api_request SET replied = false, process_result = 0, response = '{"jsonrpc":"2.0","result":{}}', reply_time = now() WHERE id = md5(:r::text)::uuid;
UPDATE management.api_request SET replied = true WHERE id = md5(:r::text)::uuid AND replied IS NOT TRUE;

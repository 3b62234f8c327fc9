-- Who claimed a request: the dispatcher instance, and the admission attempt within it. After a
-- restart an instance finalises only the requests it claimed itself; an attempt that retries after
-- an unanswered write recognises its own claim by the nonce.
ALTER TABLE management.api_request_claim ADD COLUMN instance text, ADD COLUMN nonce uuid;
CREATE INDEX api_request_claim_instance_idx ON management.api_request_claim (instance);
-- The rows still waiting for an outcome, for the start-up scan and the time-out sweep.
CREATE INDEX api_request_waiting_idx ON management.api_request (ts) WHERE replied = false AND process_result IS NULL;

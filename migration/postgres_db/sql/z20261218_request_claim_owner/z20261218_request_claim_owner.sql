-- Who claimed a request: the dispatcher instance, and the admission attempt within it. After a
-- restart an instance finalises only the requests it claimed itself; an attempt that retries after
-- an unanswered write recognises its own claim by the nonce. No index: the start-up scan reaches
-- the claims through the unreplied journal rows, by the claim's key, and every index would cost
-- each request's claim a write.
ALTER TABLE management.api_request_claim ADD COLUMN instance text, ADD COLUMN nonce uuid;

-- The send-receive port an open VM agent request holds on its receiving node, so that a
-- restarted dispatcher can take the reservation back instead of handing the port out again.
ALTER TABLE vireq_store ADD COLUMN snd_rcv_node_id INTEGER;
ALTER TABLE vireq_store ADD COLUMN snd_rcv_port INTEGER;

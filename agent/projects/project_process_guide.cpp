// The project-process guide served to the process dialog's developer tab: setup, limits, the job
// format, callbacks and version 1 of the security protocol.
#include "projects/project_services.hpp"

namespace kelto {

std::string_view projectProcessGuide() {
  return R"GUIDE(# Project processes

A project process lets a job server you run hand work to a project of this agent. The agent
polls the server's pull URL, receives jobs, runs each one as a conversation inside the project
and reports back through callbacks. The agent always asks; the server only answers. Every
message after the one-time pairing is signed by its sender and encrypted for its receiver.

## Setting up a process

1. Open the project's menu in the sidebar (or the project settings) and choose "Processes".
2. Create a process: a name, the pull URL (https, or http only for a server on this machine),
   the pull interval, how many conversations may run at once, the time limits and the template
   its jobs use. A new process starts paused and unpaired ("Setup needed").
3. On the Connection tab create a setup code. It holds the agent's public keys for this process
   and a one-time pairing secret, and it expires after 15 minutes. Give it to the server.
4. Press "Pair". The agent sends a pairing request proved with the secret; the server answers
   with its own keys, proved with the same secret. The agent pins the server's keys; the
   fingerprint shown is the SHA-256 of those keys. The server must erase the secret.
5. Enable the process. It pulls at the interval; "Pull now" asks for a pull at the next tick.

"Verify pinned server" sends a signed ping and checks the signed answer. A process whose server
fails authentication is blocked until a successful verification; "Reset pairing" forgets the
pinned keys so the process can be paired again with a new setup code.

Settings other than the session limit and the timing change only while the process is paused
and has no running jobs or undelivered callbacks.

## Simultaneous sessions

"max_sessions" (1 to 16) is how many of the process's jobs may be live at once. A pull asks for
at most the free slots ("limit"), and a server must never answer with more jobs than that.

## Polling and active work time

The interval (10 seconds to 7 days) is the time between pulls while the process is enabled.
The active work limit (1 minute to 24 hours) bounds the time a job's conversation spends working.
Time a job spends waiting for its sub-agents does not count as active; it counts against the
waiting limit (default 24 hours). An optional overall deadline bounds the job's whole life.

## Time limits and unfinished work

When a limit is reached the agent stops the job's work and finishes it with status "timed_out"
and error code "process_time_limit". The result then carries a hand-off note: the conversation
stays in the project and can be continued by a follow-up job or by hand.

## Deleting a process

Pause the process and wait for its running jobs to finish. Undelivered callbacks either reach
the server or must be cleared on purpose. Deleting removes the definition, its keys and its
access token; the conversations of its jobs stay in the project.

## An access token for a protected server

A server behind Cloudflare Access can be given a service token (client id and secret). The agent
sends it as the "CF-Access-Client-Id" and "CF-Access-Client-Secret" headers with pairing,
verification, pulls and callbacks. It needs an https pull URL with certificate verification on,
is stored encrypted, and is never shown again: the dialog shows only the client id.

## A minimal server

A server needs one POST route at the pull URL (and at the callback URLs it hands out):

- a plain JSON "pair.request": check the proof with the secret of a bundle it holds and has not
  used, answer the "pair.response" with its keys, then forget the secret;
- an envelope of kind "ping": answer "ping.response" with {"ok":true};
- an envelope of kind "pull": answer "pull.response" with up to "limit" jobs;
- an envelope of kind "callback": store the event under its "event_id", then answer
  "callback.response" with {"event_id": ..., "accepted": true}.

Anything that is not authentic is answered with an HTTP error and no body worth reading. The
agent refuses redirects, answers above 4 MiB and any status other than 200.

## The job format

A pull answer's payload is {"jobs": [...]}. A job:

    {"id": "job-1", "template_id": "tpl_...", "values": {"domain": "example.org"},
     "callback_url": "https://jobs.example/callbacks/job-1"}

- "id": 1 to 200 bytes, unique within the process. A repeated id must carry the same job; the
  agent runs a job id once.
- "template_id": the session template to launch, unless the process has a fixed template (a job
  may not name another one). "values": the template's field values, as texts.
- "template": a one-time template definition, only when the process allows inline templates and
  neither the process nor the job names a template id.
- "callback_url": must have the pull URL's scheme and host.

## Continuing an existing conversation

A follow-up job carries "session_key" (a conversation an earlier finished job of the same process
created) and "message", and nothing of a template. The agent announces support with the
capability "session_followup" in every pull; offer follow-ups only then. A follow-up is refused
with "session_unavailable" when the conversation is unknown, archived or not finished, and with
"session_busy" while it is working.

## Polling and execution guarantees

A pull answer can be lost, so keep each job queued until one of its callbacks has been
acknowledged, and hand it out again meanwhile: the agent recognises a job id it already has and
does not run it twice. Jobs admitted by the agent survive a restart; a job cut off by a restart
is finished as interrupted.

## Callbacks and acknowledgements

Each job sends "session.started" (status "starting") when its conversation starts and
"session.finished" with its final state: "completed", "finished", "needs_input", "timed_out",
"failed" or "interrupted". A callback carries the process, project and job ids, the conversation
key, the template's id, name and source, the result text or the error with its "error_code",
"missing_fields" for required template fields the job left empty, and "created_at". Secrets the
conversation holds are masked in results and errors.

Callbacks are delivered at least once, in order per job, and retried with growing delays until
acknowledged. An acknowledgement must repeat the "event_id" and say "accepted": true; treat a
repeated "event_id" as already received.

## Security protocol version 1

Version string: "kelto.process.v1". Records are JSON written canonically: members in the
documented order, no whitespace, empty optional members left out, bytes in standard base64 with
padding, "<", ">" and "&" escaped as \u003c, \u003e and \u0026, map keys in byte order.

Keys: each side has an Ed25519 signing key and an X25519 encryption key. Public keys travel as
{"signing": ..., "encryption": ...}.

Setup bundle: {"version", "process_id", "endpoint", "agent", "pairing_secret", "expires"}; the
secret is 32 random bytes, and "expires" is the creation time plus 900 seconds.

Pairing messages: {"version", "process_id", "endpoint", "kind", "nonce", "agent", "server",
"expires", "proof"} with kind "pair.request" or "pair.response". The proof is HMAC-SHA256, keyed
by the decoded secret, over "kelto.process.v1.pair", a line feed and the canonical JSON of the
message without "proof". The answer repeats the request's process id, endpoint, nonce, agent
keys and expiry and adds "server".

Envelopes: {"version", "process_id", "kind", "id", "reply_to", "timestamp", "endpoint",
"payload", "signature"}. "id" is 64 hex characters from 32 random bytes; an answer's "reply_to"
is the request's "id" and its kind the request's kind plus ".response"; "endpoint" is the URL
the request was posted to. "payload" is the payload's canonical JSON in an anonymous sealed box
(crypto_box_seal) for the receiver's encryption key; at most 2 MiB of JSON. "signature" is the
Ed25519 signature over "kelto.process.v1", a line feed and the canonical JSON of the envelope
without "signature".

A receiver checks the version, process id, kind, endpoint and reply-to byte for byte, a
timestamp within 300 seconds of its clock, the signature with the pinned key, then opens the
payload. A server keeps the ids of accepted requests for the five-minute window and refuses a
repeated one. Every failed check reads the same: "process peer authentication failed".
)GUIDE";
}

}  // namespace kelto

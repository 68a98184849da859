// The account's library as the backend holds it for the tests of a new computer's pull:
// one folder and one meeting in it, made on another device.
export const FOLDER = { id: 'f-remote', name: 'Customer calls', position: 0, client_updated_at: 7 };
export const MEETING = {
  id: 'm-remote',
  title: 'Kick-off with Acme',
  started_at: Date.now() - 3600000,
  ended_at: Date.now() - 1800000,
  duration_ms: 1800000,
  folder_id: FOLDER.id,
  device_id: 'dev-other',
  client_updated_at: 7,
};

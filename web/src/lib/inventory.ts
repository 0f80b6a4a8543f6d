// The inventory records as the core sends them; described once in ./records.
export type { AccessMethod, Authentication, Integration, Server, ServerNote } from './records';

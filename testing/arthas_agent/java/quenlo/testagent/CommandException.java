package quenlo.testagent;

/** A command that cannot run: its status code and message go into the reply. */
final class CommandException extends Exception {
    private static final long serialVersionUID = 1L;
    final int statusCode;

    CommandException(int statusCode, String message) {
        super(message);
        this.statusCode = statusCode;
    }
}

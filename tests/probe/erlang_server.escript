%% An Erlang ssl test server: serves certfile (leaf, then its chain) and
%% keyfile on 127.0.0.1:port with one protocol version, until it is killed.
%% Usage: escript erlang_server.escript port certfile keyfile tlsv1.2|tlsv1.3
main([Port, Cert, Key, Version]) ->
    ok = ssl:start(),
    {ok, Listen} = ssl:listen(list_to_integer(Port),
                              [{ip, {127, 0, 0, 1}}, {reuseaddr, true}, {active, false},
                               {certfile, Cert}, {keyfile, Key},
                               {versions, [list_to_atom(Version)]}]),
    accept(Listen).

accept(Listen) ->
    {ok, Socket} = ssl:transport_accept(Listen),
    spawn(fun() -> serve(Socket) end),
    accept(Listen).

%% Completes the handshake, then waits for the client to close.
serve(Socket) ->
    case ssl:handshake(Socket, 5000) of
        {ok, Tls} -> ssl:recv(Tls, 0, 5000), ssl:close(Tls);
        _ -> ok
    end.
